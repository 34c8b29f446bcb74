# Span export: the trace exporter, its span recordable and their helpers.
target_sources(wendax_otel_export PRIVATE
  trace_exporter.cc
  internal/delivery_store.cc
  internal/attributes.cc
  internal/disk_delivery_store.cc
  internal/random_index.cc
  internal/recordable.cc
  internal/request_budget.cc)
target_link_libraries(wendax_otel_export
  PUBLIC
    wendax_trace
    opentelemetry-cpp::trace
    opentelemetry-cpp::resources
  PRIVATE
    absl::bits
    absl::crc32c
    absl::strings
    absl::time)

wendax_test(trace_exporter_test
  SOURCES trace_exporter_test.cc
  DEPS wendax_otel_export wendax_grpc_internal wendax_cloud_testing_util)
wendax_test(delivery_store_test
  SOURCES internal/delivery_store_test.cc
  DEPS wendax_otel_export)
wendax_test(disk_delivery_store_test
  SOURCES internal/disk_delivery_store_test.cc
  DEPS wendax_otel_export wendax_cloud_testing_util)
wendax_test(request_budget_test
  SOURCES internal/request_budget_test.cc
  DEPS wendax_otel_export)
wendax_test(attributes_test
  SOURCES internal/attributes_test.cc
  DEPS wendax_otel_export)
wendax_test(recordable_test
  SOURCES internal/recordable_test.cc
  DEPS wendax_otel_export)
# Run under ThreadSanitizer by the CI (its name holds "concurrency").
wendax_test(recordable_concurrency_test
  SOURCES internal/recordable_concurrency_test.cc
  DEPS wendax_otel_export)
wendax_test(random_index_test
  SOURCES internal/random_index_test.cc
  DEPS wendax_otel_export)
