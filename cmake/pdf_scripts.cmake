# The extraction script the program starts lies in scripts/ beside the
# programs of every build tree.
file(GLOB KVR_SCRIPT_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/*)
set(KVR_SCRIPT_OUTPUTS)
foreach(script ${KVR_SCRIPT_FILES})
  get_filename_component(script_name ${script} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/scripts/${script_name}
                     COMMAND ${CMAKE_COMMAND} -E copy ${script} ${PROJECT_BINARY_DIR}/scripts/${script_name}
                     DEPENDS ${script})
  list(APPEND KVR_SCRIPT_OUTPUTS ${PROJECT_BINARY_DIR}/scripts/${script_name})
endforeach()
add_custom_target(kvr_scripts ALL DEPENDS ${KVR_SCRIPT_OUTPUTS})
add_dependencies(kvr_core kvr_scripts)

# Only a development tree also looks for the script under the working directory.
option(KVR_DEV_TREE "Development build: also search the working directory for scripts" OFF)
if(KVR_DEV_TREE)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/pdf_extractor/script_runner.cpp
                              TARGET_DIRECTORY kvr_core PROPERTIES COMPILE_DEFINITIONS KVR_DEV_TREE_SCRIPTS=1)
endif()
