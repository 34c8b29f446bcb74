// Tests of the conversion of gRPC results into `Status` and of the hints for
// failed TLS handshakes.
#include "wendax/cloud/internal/grpc_status.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wendax {
namespace cloud {
// These tests feed hand-made `grpc::Status` values to `MakeStatusFromRpcError`, with no server or
// channel involved, and check the code and message that come out. The first three cover OK, the
// canonical error codes and a code beyond them. The last one covers the handshake hints, and
// checks that the converted message, `TlsHandshakeHint` and `IsTlsHandshakeFailure` agree on every
// sample text.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(GrpcStatus, OkStaysOk) {
  auto const status = MakeStatusFromRpcError(grpc::Status::OK);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status, Status{});
}

// Lists the sixteen error codes; OK has its own test because its conversion returns early and
// drops the message. The UNAVAILABLE message mentions neither "ssl" nor "handshake", so no hint is
// added to it.
TEST(GrpcStatus, EveryCanonicalCodeKeepsItsNumberAndMessage) {
  struct Case {
    grpc::StatusCode grpc_code;
    StatusCode expected;
  };
  std::vector<Case> const cases = {
      {grpc::StatusCode::CANCELLED, StatusCode::kCancelled},
      {grpc::StatusCode::UNKNOWN, StatusCode::kUnknown},
      {grpc::StatusCode::INVALID_ARGUMENT, StatusCode::kInvalidArgument},
      {grpc::StatusCode::DEADLINE_EXCEEDED, StatusCode::kDeadlineExceeded},
      {grpc::StatusCode::NOT_FOUND, StatusCode::kNotFound},
      {grpc::StatusCode::ALREADY_EXISTS, StatusCode::kAlreadyExists},
      {grpc::StatusCode::PERMISSION_DENIED, StatusCode::kPermissionDenied},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, StatusCode::kResourceExhausted},
      {grpc::StatusCode::FAILED_PRECONDITION, StatusCode::kFailedPrecondition},
      {grpc::StatusCode::ABORTED, StatusCode::kAborted},
      {grpc::StatusCode::OUT_OF_RANGE, StatusCode::kOutOfRange},
      {grpc::StatusCode::UNIMPLEMENTED, StatusCode::kUnimplemented},
      {grpc::StatusCode::INTERNAL, StatusCode::kInternal},
      {grpc::StatusCode::UNAVAILABLE, StatusCode::kUnavailable},
      {grpc::StatusCode::DATA_LOSS, StatusCode::kDataLoss},
      {grpc::StatusCode::UNAUTHENTICATED, StatusCode::kUnauthenticated},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("code " + StatusCodeToString(c.expected));
    std::string const message = "message of " + StatusCodeToString(c.expected);
    auto const status =
        MakeStatusFromRpcError(grpc::Status(c.grpc_code, message));
    EXPECT_EQ(status.code(), c.expected);
    // The conversion casts the number directly instead of mapping names, which is right only while
    // both enums agree: NOT_FOUND, for instance, must be 5 in each.
    EXPECT_EQ(static_cast<int>(status.code()), static_cast<int>(c.grpc_code));
    EXPECT_EQ(status.message(), message);
  }
}

// 20 lies above UNAUTHENTICATED, which is 16 and the last canonical code. The code is replaced but
// the message must survive, as it is all that is left to explain the error.
TEST(GrpcStatus, CodeOutsideTheCanonicalRangeIsUnknown) {
  auto const status = MakeStatusFromRpcError(
      grpc::Status(static_cast<grpc::StatusCode>(20), "odd code"));
  EXPECT_EQ(status.code(), StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "odd code");
}

// The texts of gRPC 1.51 over OpenSSL 3, and BoringSSL's forms of the same
// reasons; anything else gets no hint.
TEST(GrpcStatus, TlsHandshakeFailuresGetOneHint) {
  auto constexpr kUntrusted =
      "the service's certificate is not trusted: for a private endpoint or "
      "the emulator, set WENDAX_CA_CERT_FILE";
  auto constexpr kNoTls =
      "the endpoint does not speak TLS: for a local emulator in plaintext, "
      "set WENDAX_PLAINTEXT=1";
  // An empty `hint` means that the message must pass through unchanged. Three cases end that way
  // at different checks: "other handshake failure" mentions SSL but matches no known reason,
  // "connection refused" mentions neither SSL nor a handshake, and the service's own words arrive
  // under a code other than UNAVAILABLE.
  struct Case {
    std::string name;
    grpc::StatusCode code;
    std::string message;
    std::string hint;
  } const cases[] = {
      {"untrusted", grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:443: Ssl handshake failed: SSL_ERROR_SSL: "
       "error:0A000086:SSL routines::certificate verify failed",
       kUntrusted},
      {"untrusted, BoringSSL", grpc::StatusCode::UNAVAILABLE,
       "Ssl handshake failed: SSL_ERROR_SSL: error:1000007d:SSL "
       "routines:OPENSSL_internal:CERTIFICATE_VERIFY_FAILED",
       kUntrusted},
      {"plaintext peer", grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:443: Ssl handshake failed: SSL_ERROR_SSL: "
       "error:0A00010B:SSL routines::wrong version number",
       kNoTls},
      {"plaintext peer, BoringSSL", grpc::StatusCode::UNAVAILABLE,
       "Ssl handshake failed: SSL_ERROR_SSL: error:100000f7:SSL "
       "routines:OPENSSL_internal:WRONG_VERSION_NUMBER",
       kNoTls},
      {"HTTP/1 peer", grpc::StatusCode::UNAVAILABLE,
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A00009C:SSL "
       "routines::http request",
       kNoTls},
      {"other handshake failure", grpc::StatusCode::UNAVAILABLE,
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A000410:SSL "
       "routines::sslv3 alert handshake failure",
       ""},
      {"connection refused", grpc::StatusCode::UNAVAILABLE,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:1: Failed to connect to remote host: Connection "
       "refused",
       ""},
      // A service's own words are no handshake of ours.
      {"the same words from a service", grpc::StatusCode::INVALID_ARGUMENT,
       "ssl: certificate verify failed", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto const status = MakeStatusFromRpcError(grpc::Status(c.code, c.message));
    // `status` already has the hint in its message, so this reads the text a second time. The
    // result stays the same because neither hint contains any of the phrases searched for.
    EXPECT_EQ(TlsHandshakeHint(status), c.hint);
    // The two functions must agree: a failure counts as a handshake failure exactly when there is
    // a hint for it.
    EXPECT_EQ(IsTlsHandshakeFailure(status), !c.hint.empty());
    EXPECT_EQ(status.message(),
              c.hint.empty() ? c.message : c.message + "; " + c.hint);
  }
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
