# Monitored resource mapping: resource attributes to monitored resources.
target_sources(wendax_otel_export PRIVATE internal/monitored_resource.cc)
target_link_libraries(wendax_otel_export
  PUBLIC opentelemetry-cpp::resources opentelemetry-cpp::common
  PRIVATE absl::strings)

wendax_test(monitored_resource_test
  SOURCES internal/monitored_resource_test.cc
  DEPS wendax_otel_export)
