// Uses each installed library once, so that a missing header, library or
// dependency of the package shows up as a build or run failure.
#include "wendax/cloud/opentelemetry/version.h"
#include "wendax/rpc/code.pb.h"
#include <iostream>

int main() {
  std::cout << "wendax_otel_export " << wendax::cloud::otel::VersionString()
            << ", " << wendax::rpc::Code_Name(wendax::rpc::UNAUTHENTICATED)
            << "\n";
  return wendax::rpc::Code_IsValid(16) ? 0 : 1;
}
