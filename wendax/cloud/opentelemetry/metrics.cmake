# Metric export: time-series conversion, request batching and the Metricvault
# push metric exporter with its options and factories.
target_sources(wendax_otel_export PRIVATE
  internal/monitoring_exporter.cc
  internal/time_series.cc
  monitoring_exporter.cc)
target_link_libraries(wendax_otel_export
  PUBLIC
    wendax_monitoring
    opentelemetry-cpp::metrics
    opentelemetry-cpp::resources
    opentelemetry-cpp::common
    absl::function_ref
  PRIVATE
    absl::strings
    absl::time)

wendax_test(time_series_test
  SOURCES internal/time_series_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util)

wendax_test(monitoring_exporter_internal_test
  SOURCES internal/monitoring_exporter_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util wendax_grpc_internal
       gRPC::grpc++ opentelemetry-cpp::in_memory_metric_exporter)

wendax_test(monitoring_exporter_test
  SOURCES monitoring_exporter_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util gRPC::grpc++)
