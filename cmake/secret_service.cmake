# libsecret is not linked: src/lib/secret_service.cpp opens it by its soname
# when a mail password is first read or saved, so a start does not load it
# (nor libgcrypt, which it brings).
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
find_library(KVR_SECRET_LIBRARY NAMES secret-1 HINTS ${LIBSECRET_LIBRARY_DIRS} REQUIRED)
kvr_library_soname(KVR_SECRET_SONAME ${KVR_SECRET_LIBRARY})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/lib/secret_service.cpp PROPERTIES
  COMPILE_DEFINITIONS KVR_SECRET_SONAME="${KVR_SECRET_SONAME}"
  INCLUDE_DIRECTORIES "${LIBSECRET_INCLUDE_DIRS}")
