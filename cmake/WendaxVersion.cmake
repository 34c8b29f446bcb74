# The version of the libraries, from project(VERSION): version.h with the
# inline namespace, and the shared libraries' SONAME. Every minor release
# has its own inline namespace, and so its own symbols; the SONAME carries
# the same MAJOR.MINOR, so that a program linked against one release never
# loads the libraries of another and fails on missing symbols.
set(WENDAX_ABI_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(WENDAX_INLINE_NAMESPACE
  "v${PROJECT_VERSION_MAJOR}_${PROJECT_VERSION_MINOR}")
set(WENDAX_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in"
  "${WENDAX_GENERATED_INCLUDE_DIR}/wendax/cloud/version.h" @ONLY)
install(FILES "${WENDAX_GENERATED_INCLUDE_DIR}/wendax/cloud/version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wendax/cloud")
