// Compiled with the tests, never run: the public factory headers declare
// what they need and pull in no generated protobuf or gRPC header, so that
// including them costs an application neither those headers' compile time
// nor a dependency on the generated code's version.
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/buffer_options.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/opentelemetry/version.h"

#ifdef GOOGLE_PROTOBUF_VERSION
#error "a public factory header includes protobuf (a generated header?)"
#endif
#ifdef GRPC_SUPPORT_PORT_PLATFORM_H
#error "a public factory header includes gRPC"
#endif
