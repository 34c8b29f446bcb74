# Platform resource detection and the one-call tracing set-up.
target_sources(wendax_otel_export PRIVATE
  basic_tracing.cc
  internal/batch_span_processor_options.cc
  internal/counting_batch_span_processor.cc
  internal/resource_detector_impl.cc
  internal/shutdown_budget.cc
  resource_detector.cc)
target_link_libraries(wendax_otel_export
  PUBLIC
    opentelemetry-cpp::resources
    opentelemetry-cpp::trace
  PRIVATE
    wendax_grpc_internal
    wendax_rest_internal
    nlohmann_json::nlohmann_json
    absl::strings
    absl::str_format)

wendax_test(resource_detector_impl_test
  SOURCES internal/resource_detector_impl_test.cc
  DEPS wendax_otel_export wendax_rest_internal wendax_cloud_testing_util
    PkgConfig::HTTPLIB opentelemetry-cpp::in_memory_span_exporter)
wendax_test(resource_detector_test
  SOURCES resource_detector_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util PkgConfig::HTTPLIB)
wendax_test(counting_batch_span_processor_test
  SOURCES internal/counting_batch_span_processor_test.cc
  DEPS wendax_otel_export opentelemetry-cpp::metrics
    opentelemetry-cpp::in_memory_metric_exporter)
wendax_test(batch_span_processor_options_test
  SOURCES internal/batch_span_processor_options_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util)
wendax_test(shutdown_budget_test
  SOURCES internal/shutdown_budget_test.cc
  DEPS wendax_otel_export wendax_grpc_internal wendax_cloud_testing_util)
wendax_test(basic_tracing_test
  SOURCES basic_tracing_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util wendax_trace_protos
    gRPC::grpc++ PkgConfig::HTTPLIB)
