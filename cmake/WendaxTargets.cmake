# Helpers shared by the project's CMake files.

# Warnings for the project's own code (generated code gets none of them);
# they fail the build only where the project is built for itself.
set(WENDAX_WARNINGS -Wall -Wextra)
if(WENDAX_WERROR)
  list(APPEND WENDAX_WARNINGS -Werror)
endif()

# The components of the installed package, each with its own export set and
# dependencies, in the order a consumer loads them: the schema libraries
# (protobuf only), the access-policy API (and gRPC), the exporters.
set(WENDAX_COMPONENTS schemas iam_v3 otel_export)

# wendax_install_library(NAME COMPONENT) sets what every installed library
# shares: its SONAME, its run-time path and its place in a component.
function(wendax_install_library name component)
  if(NOT component IN_LIST WENDAX_COMPONENTS)
    message(FATAL_ERROR "${name}: unknown component '${component}'")
  endif()
  target_compile_features(${name} PUBLIC cxx_std_17)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${WENDAX_ABI_VERSION}
    # Installed libraries find each other beside themselves, wherever the
    # package is installed.
    INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY WENDAX_INSTALLED_LIBRARIES ${name})
  install(TARGETS ${name} EXPORT wendax-${component}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# wendax_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]
#                [COMPONENT component])
# A library of the project's own (or stand-in) C++ code, installed and
# exported under wendax::NAME, by default in the otel_export component.
# Headers are found from the repository root (wendax/...), from platform/
# (wendax/cloud/... of the stand-ins) and from the generated version.h.
function(wendax_library name)
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT otel_export)
  endif()
  add_library(${name} ${ARG_SOURCES})
  add_library(wendax::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<BUILD_INTERFACE:${WENDAX_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${name} PRIVATE ${WENDAX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  wendax_install_library(${name} ${ARG_COMPONENT})
endfunction()

# wendax_install_headers(DIRS dir ...) installs the headers below DIR (relative to the
# current source folder) at the same relative path as they are included.
function(wendax_install_headers)
  cmake_parse_arguments(ARG "" "" "DIRS" ${ARGN})
  foreach(dir ${ARG_DIRS})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
      FILES_MATCHING PATTERN "*.h" PATTERN "*_test*" EXCLUDE
      PATTERN "testing_util" EXCLUDE)
  endforeach()
endfunction()

# wendax_test(NAME SOURCES ... DEPS ...) builds one GoogleTest binary and
# registers its tests with CTest.
function(wendax_test name)
  if(NOT WENDAX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${WENDAX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main)
  # Each test carries its binary's name as a label, so `ctest -L NAME` runs
  # the tests of one binary. The tests' gRPC servers listen on loopback, which
  # a developer's proxy settings must not send elsewhere.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${ARG_LABELS}"
      ENVIRONMENT "no_grpc_proxy=127.0.0.1,localhost,::1")
endfunction()
