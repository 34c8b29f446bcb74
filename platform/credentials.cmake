# Credentials of the gRPC clients: the public factories, the token cache, the
# service-account and metadata-server token sources, the trusted roots and
# the public channel function.
wendax_library(wendax_credentials
  SOURCES
    wendax/cloud/internal/credentials_impl.cc
    wendax/cloud/internal/metadata_token_source.cc
    wendax/cloud/internal/service_account.cc
    wendax/cloud/internal/token_cache.cc
    wendax/cloud/internal/token_response.cc
    wendax/cloud/service_channel.cc
  DEPS
    wendax_client_common
    wendax_rest_internal
    gRPC::grpc++
  PRIVATE_DEPS
    wendax_grpc_internal
    absl::strings
    nlohmann_json::nlohmann_json
    OpenSSL::Crypto)

wendax_test(credentials_test
  SOURCES
    wendax/cloud/internal/credentials_impl_test.cc
    wendax/cloud/internal/metadata_token_source_test.cc
    wendax/cloud/internal/service_account_test.cc
    wendax/cloud/internal/token_response_test.cc
  DEPS wendax_credentials wendax_trace wendax_monitoring wendax_iam_v3_protos
    wendax_grpc_internal
    wendax_cloud_testing_util PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    absl::strings Threads::Threads)

# Run under ThreadSanitizer by the CI (its name holds "concurrency").
wendax_test(token_cache_concurrency_test
  SOURCES wendax/cloud/internal/token_cache_concurrency_test.cc
  DEPS wendax_credentials wendax_cloud_testing_util Threads::Threads)
