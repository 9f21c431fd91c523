# The similarity loop of the vector search is written for the vectoriser;
# it gets -O3 in every preset (the dev preset builds with -O1). A header
# precompiled at another optimisation level does not fit it (g++ 12 crashes
# on the mix), so it parses its headers itself.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/ai/embedding/vector_store.cpp PROPERTIES COMPILE_OPTIONS "-O3"
                            SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
