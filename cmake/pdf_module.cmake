# poppler-cpp and qpdf as a module loaded at run time from beside the program
# (src/pdf_extractor/pdf_module.cpp), so that a start never loads those
# libraries and their two dozen dependencies. Every program linking kvr_core
# gets it built, in the folder where the programs are.
add_library(kvr_pdf MODULE ${PROJECT_SOURCE_DIR}/src/pdf_extractor/module/pdf_module_impl.cpp)
target_include_directories(kvr_pdf PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kvr_pdf PRIVATE PkgConfig::POPPLER PkgConfig::QPDF)
# Nothing of the program may be left for the loader to find.
target_link_options(kvr_pdf PRIVATE -Wl,-z,defs)
set_target_properties(kvr_pdf PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
add_dependencies(kvr_core kvr_pdf)
