// Uses each kind of installed library once, so that a missing header,
// library or dependency of the package shows up as a build or run failure.
#include <iostream>
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/opentelemetry/version.h"
#include "wendax/iam/v3/policy_bindings_service.grpc.pb.h"
#include "wendax/rpc/code.pb.h"

int main() {
  // Making an exporter opens no connection; nothing is sent.
  auto exporter = wendax::cloud::otel::MakeTraceExporter(
      wendax::cloud::Project("install-check"));
  wendax::iam::v3::PolicyBinding binding;
  binding.set_name("projects/p/locations/global/policyBindings/b");
  std::cout << "wendax_otel_export " << wendax::cloud::otel::VersionString()
            << ", " << wendax::rpc::Code_Name(wendax::rpc::UNAUTHENTICATED)
            << ", " << binding.name() << "\n";
  return exporter && wendax::rpc::Code_IsValid(16) ? 0 : 1;
}
