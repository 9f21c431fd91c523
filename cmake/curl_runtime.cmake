# libcurl is not linked: src/util/curl_runtime.cpp opens it by its soname on
# the first call, so a start does not load it and the libraries it needs.
get_filename_component(KVR_CURL_REAL ${CURL_LIBRARY_RELEASE} REALPATH)
get_filename_component(KVR_CURL_FILE ${KVR_CURL_REAL} NAME)
string(REGEX MATCH "^.*\\.so\\.[0-9]+" KVR_CURL_SONAME ${KVR_CURL_FILE})
if(NOT KVR_CURL_SONAME)
  message(FATAL_ERROR "no soname found for ${CURL_LIBRARY_RELEASE}")
endif()
target_include_directories(kvr_core PUBLIC ${CURL_INCLUDE_DIRS})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/util/curl_runtime.cpp PROPERTIES
  COMPILE_DEFINITIONS KVR_CURL_SONAME="${KVR_CURL_SONAME}")
