# The window front end (GTK 3 + WebKitGTK) as a module loaded at run time
# from beside the program (src/shell/window.cpp), so that a start without a
# window never loads those libraries. Every program linking kvr_core gets it
# built, in the folder where the programs are.
add_library(kvr_window MODULE ${PROJECT_SOURCE_DIR}/src/shell/gtk/window_gtk.cpp)
target_include_directories(kvr_window PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(kvr_window PRIVATE PkgConfig::GTKWEB nlohmann_json::nlohmann_json)
# Nothing of the program may be left for the loader to find.
target_link_options(kvr_window PRIVATE -Wl,-z,defs)
set_target_properties(kvr_window PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
add_dependencies(kvr_core kvr_window)

# The window test drives GTK itself: its program links GTK as well (the
# module then shares the libraries already loaded). Test programs are made
# after the fragments, hence the deferred call.
function(kvr_link_window_test)
  if(TARGET test_shell)
    target_link_libraries(test_shell PRIVATE PkgConfig::GTKWEB)
  endif()
endfunction()
cmake_language(DEFER CALL kvr_link_window_test)
