# The REST transport over libcurl, used to reach the metadata server.
wendax_library(wendax_rest_internal
  SOURCES
    wendax/cloud/internal/rest_client.cc
    wendax/cloud/internal/rest_response.cc
  DEPS
    wendax_client_common
    absl::span
  PRIVATE_DEPS
    absl::strings
    CURL::libcurl)

wendax_test(rest_response_test
  SOURCES wendax/cloud/internal/rest_response_test.cc
  DEPS wendax_rest_internal wendax_cloud_testing_util)

wendax_test(rest_client_test
  SOURCES wendax/cloud/internal/rest_client_test.cc
  DEPS wendax_rest_internal wendax_cloud_testing_util PkgConfig::HTTPLIB
    Threads::Threads)
