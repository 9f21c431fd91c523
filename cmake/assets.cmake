# The embedded page: web/ is built with Vite (npm), its output is compressed
# with brotli into a generated perfect-hash table that kvr_core compiles.
# Each step re-runs only when its inputs change.

find_program(KVR_NPM npm)
if(NOT KVR_NPM)
  message(FATAL_ERROR "npm is required to build the embedded page (web/): install the Debian package 'npm'")
endif()

set(KVR_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(KVR_PAGE_OUT ${PROJECT_BINARY_DIR}/web-dist)
set(KVR_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/shell/embedded_assets.cpp)

add_executable(kvr_asset_gen ${PROJECT_SOURCE_DIR}/tools/asset_gen/asset_gen.cpp)
target_link_libraries(kvr_asset_gen PRIVATE PkgConfig::BROTLI)
target_include_directories(kvr_asset_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)

# npm ci (packages from the lock file only) when the lock file changed or
# node_modules is gone; npm writes node_modules/.package-lock.json last.
set(KVR_NPM_DONE ${KVR_WEB_DIR}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${KVR_NPM_DONE}
  COMMAND ${KVR_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${KVR_NPM_DONE}
  DEPENDS ${KVR_WEB_DIR}/package.json ${KVR_WEB_DIR}/package-lock.json
  WORKING_DIRECTORY ${KVR_WEB_DIR}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE KVR_WEB_SOURCES CONFIGURE_DEPENDS
  ${KVR_WEB_DIR}/src/* ${KVR_WEB_DIR}/public/*)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/web-build.stamp
  COMMAND ${CMAKE_COMMAND} -E env KVR_PAGE_OUT=${KVR_PAGE_OUT} ${KVR_NPM} run --silent build -- --logLevel error
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/web-build.stamp
  DEPENDS ${KVR_NPM_DONE} ${KVR_WEB_SOURCES}
          ${KVR_WEB_DIR}/index.html ${KVR_WEB_DIR}/vite.config.js
  WORKING_DIRECTORY ${KVR_WEB_DIR}
  COMMENT "Building the page with Vite"
  VERBATIM)

add_custom_command(
  OUTPUT ${KVR_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/shell
  COMMAND kvr_asset_gen ${KVR_PAGE_OUT} ${KVR_ASSETS_CPP}
  DEPENDS kvr_asset_gen ${PROJECT_BINARY_DIR}/web-build.stamp
  COMMENT "Compressing the page into the asset table"
  VERBATIM)

target_sources(kvr_core PRIVATE ${KVR_ASSETS_CPP})

# Browser and window tests: skipped (exit 77) only when chromium or xvfb-run is missing.
# test_shell is defined after this file; the generator expression resolves it.
add_test(NAME shell_page_browser
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/shell/page_test.sh $<TARGET_FILE:kvr_desk>)
set_tests_properties(shell_page_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME shell_window_xvfb
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/shell/window_test.sh $<TARGET_FILE:kvr_desk>)
set_tests_properties(shell_window_xvfb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 RESOURCE_LOCK xvfb)
add_test(NAME shell_window_frontend_xvfb
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/shell/xvfb.sh $<TARGET_FILE:test_shell> --gtest_filter=WindowFrontEnd.*)
set_tests_properties(shell_window_frontend_xvfb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 RESOURCE_LOCK xvfb)
