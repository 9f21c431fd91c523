# The similarity loop of the vector search is written for the vectoriser;
# it gets -O3 in every preset (the dev preset builds with -O1).
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/ai/embedding/vector_store.cpp PROPERTIES COMPILE_OPTIONS "-O3")
