# kvr_rebuild: the project directory it falls back to is fixed at build time
# (absolute), and the programs that start it (its tests, its benchmark) learn
# its path from the build and are built after it.
if(TARGET kvr_rebuild)
  target_compile_definitions(kvr_rebuild PRIVATE KVR_REBUILD_PROJECT_DIR="${PROJECT_SOURCE_DIR}")
  function(kvr_rebuild_wire_starters)
    foreach(starter test_rebuild bench_kvr_rebuild)
      if(TARGET ${starter})
        add_dependencies(${starter} kvr_rebuild)
        target_compile_definitions(${starter} PRIVATE KVR_REBUILD_BINARY="$<TARGET_FILE:kvr_rebuild>"
                                                      KVR_REBUILD_PROJECT_DIR="${PROJECT_SOURCE_DIR}")
      endif()
    endforeach()
  endfunction()
  # The starters are defined after the fragments are read.
  cmake_language(DEFER CALL kvr_rebuild_wire_starters)
endif()
