# The gRPC clients of the tracing and monitoring services, and the channel,
# status and per-call option helpers they share.
wendax_library(wendax_grpc_internal
  SOURCES
    wendax/cloud/internal/grpc_call_options.cc
    wendax/cloud/internal/grpc_channel.cc
    wendax/cloud/internal/grpc_retry_loop.cc
    wendax/cloud/internal/grpc_status.cc
  DEPS
    wendax_client_common
    gRPC::grpc++)

wendax_library(wendax_trace
  SOURCES
    wendax/cloud/trace/v2/trace_client.cc
    wendax/cloud/trace/v2/trace_connection.cc
  DEPS
    wendax_client_common
    wendax_trace_protos
    wendax_credentials
    gRPC::grpc++
  PRIVATE_DEPS
    wendax_grpc_internal)

wendax_library(wendax_monitoring
  SOURCES
    wendax/cloud/monitoring/v3/metric_client.cc
    wendax/cloud/monitoring/v3/metric_connection.cc
  DEPS
    wendax_client_common
    wendax_monitoring_protos
    wendax_credentials
    gRPC::grpc++
  PRIVATE_DEPS
    wendax_grpc_internal)

wendax_test(grpc_internal_test
  SOURCES
    wendax/cloud/internal/grpc_call_options_test.cc
    wendax/cloud/internal/grpc_channel_test.cc
    wendax/cloud/internal/grpc_status_test.cc
  DEPS wendax_grpc_internal wendax_cloud_testing_util)

wendax_test(trace_client_test
  SOURCES
    wendax/cloud/trace/v2/trace_client_test.cc
    wendax/cloud/trace/v2/trace_connection_test.cc
  DEPS wendax_trace wendax_grpc_internal wendax_cloud_testing_util)

wendax_test(monitoring_client_test
  SOURCES
    wendax/cloud/monitoring/v3/metric_client_test.cc
    wendax/cloud/monitoring/v3/metric_connection_test.cc
  DEPS wendax_monitoring wendax_grpc_internal wendax_cloud_testing_util)

wendax_test(grpc_retry_loop_test
  SOURCES
    wendax/cloud/internal/grpc_retry_loop_test.cc
  DEPS wendax_trace wendax_monitoring wendax_grpc_internal
    wendax_cloud_testing_util)
