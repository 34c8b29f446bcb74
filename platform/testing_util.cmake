# Test utilities shared by the tests of all libraries; never installed.
if(WENDAX_BUILD_TESTS)
  add_library(wendax_cloud_testing_util STATIC
    wendax/cloud/testing_util/refusing_port.cc
    wendax/cloud/testing_util/scoped_environment.cc
    wendax/cloud/testing_util/scoped_log.cc
    wendax/cloud/testing_util/test_keys.cc)
  target_include_directories(wendax_cloud_testing_util PUBLIC
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform)
  target_compile_options(wendax_cloud_testing_util PRIVATE ${WENDAX_WARNINGS})
  target_link_libraries(wendax_cloud_testing_util PUBLIC
    wendax_client_common GTest::gmock)
  target_link_libraries(wendax_cloud_testing_util PRIVATE
    OpenSSL::Crypto nlohmann_json::nlohmann_json)

  wendax_test(testing_util_test
    SOURCES wendax/cloud/testing_util/testing_util_test.cc
    DEPS wendax_cloud_testing_util)
endif()
