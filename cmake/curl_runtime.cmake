# libcurl is not linked: src/util/curl_runtime.cpp opens it by its soname on
# the first call, so a start does not load it and the libraries it needs.
kvr_library_soname(KVR_CURL_SONAME ${CURL_LIBRARY_RELEASE})
target_include_directories(kvr_core PUBLIC ${CURL_INCLUDE_DIRS})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/util/curl_runtime.cpp PROPERTIES
  COMPILE_DEFINITIONS KVR_CURL_SONAME="${KVR_CURL_SONAME}")
