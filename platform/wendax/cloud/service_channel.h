// A gRPC channel to any of the platform's services, authenticated like the
// library's own connections: the default credentials (or those of
// `CredentialsOption`), the trusted roots and the user agent. For the stubs
// of the generated service libraries, such as the access-policy API:
//
//   auto channel = wendax::cloud::MakeServiceChannel("iam.wendax.cloud:443");
//   auto stub = wendax::iam::v3::PolicyBindings::NewStub(channel);
//
// Every call on the channel carries "authorization: Bearer <token>", with the
// token fetched and refreshed as credentials.h describes.
#ifndef WENDAX_CLOUD_SERVICE_CHANNEL_H_
#define WENDAX_CLOUD_SERVICE_CHANNEL_H_

#include <memory>
#include <string>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// A channel to `endpoint` ("host:port"). Reads `CredentialsOption`,
// `GrpcCredentialOption` (which wins, and then no token is added),
// `CaCertFileOption` and `UserAgentProductsOption`, and from the environment
// WENDAX_PLAINTEXT, WENDAX_CA_CERT_FILE and WENDAX_APPLICATION_CREDENTIALS.
// Connects on the first call, so it never blocks. A call for which no token
// can be had fails before it is sent, with UNAUTHENTICATED and a message
// naming the problem (DEADLINE_EXCEEDED when its deadline passed first); a
// call answered UNAUTHENTICATED drops the token it carried, and the caller
// decides whether to try again. A CA file that cannot be used is reported
// in one warning (on std::clog when no log backend is installed), and the
// channel then trusts the system's roots only.
std::shared_ptr<grpc::Channel> MakeServiceChannel(std::string endpoint,
                                                  Options options = {});

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_SERVICE_CHANNEL_H_
