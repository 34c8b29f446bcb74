// Tests of REST responses: chunked reads, body limits and the mapping of HTTP
// errors.
#include "wendax/cloud/internal/rest_response.h"
#include <gmock/gmock.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Exercises in-memory payloads and responses, the size-limited body reader and the mapping of HTTP
// codes to statuses. Buffered payloads cover the plain path, while a local payload that returns
// short reads and can end in an error stands in for a slow or broken connection. Most expectations
// sit in tables or lists chosen around a boundary, with a trace or message naming the failing
// entry. The code mapping is checked twice per row, directly and through the status built from a
// whole response, so the two cannot drift apart.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::wendax::cloud::testing_util::IsOkAndHolds;
using ::wendax::cloud::testing_util::StatusIs;

// Hands out at most `chunk` bytes per Read, then optionally fails, to check
// that readers loop and pass errors on.
class TricklePayload : public HttpPayload {
 public:
  // The default `error` is an OK status, which makes the payload end normally with a count of 0.
  TricklePayload(std::string body, std::size_t chunk, Status error = {})
      : body_(std::move(body)), chunk_(chunk), error_(std::move(error)) {}

  StatusOr<std::size_t> Read(absl::Span<char> buffer) override {
    // The third term caps `n` at what is left, so `offset_` never passes the end and the
    // subtraction cannot wrap. "partial" with a chunk of 3 is handed out as 3, 3 and 1 bytes, then
    // 0.
    auto const n = std::min({buffer.size(), chunk_, body_.size() - offset_});
    // The error replaces the end-of-body 0, so a reader with a non-empty buffer has received the
    // whole body before it sees the failure.
    if (n == 0 && !error_.ok()) return error_;
    std::memcpy(buffer.data(), body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t chunk_;
  Status error_;
  std::size_t offset_ = 0;
};

TEST(HttpPayload, BufferedPayloadHandsOutTheBodyInChunks) {
  auto payload = MakeBufferedPayload("abcdefg");
  char buffer[3];
  std::string read;
  // Ten rounds bound the loop in case the end is never reported; full reads of seven bytes need
  // only 3, 3, 1 and a final 0.
  for (int i = 0; i != 10; ++i) {
    auto n = payload->Read(absl::Span<char>(buffer, sizeof(buffer)));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    read.append(buffer, *n);
  }
  EXPECT_EQ(read, "abcdefg");
  // Reading again after the end must keep returning 0 rather than fail or start over.
  EXPECT_THAT(payload->Read(absl::Span<char>(buffer, sizeof(buffer))),
              IsOkAndHolds(0U));
}

TEST(ReadAll, AcceptsBodiesUpToTheLimitAndRefusesLongerOnes) {
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t max_size;
    bool accepted;
  } const cases[] = {
      {"empty body, zero limit", 0, 0, true},
      {"one byte, zero limit", 1, 0, false},
      {"below the limit", 99, 100, true},
      {"exactly at the limit", 100, 100, true},
      {"one byte above the limit", 101, 100, false},
      {"far above the limit", 100000, 100, false},
      {"large body at a large limit", 1048576, 1048576, true},
      {"large body one above a large limit", 1048577, 1048576, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body_size, 'x');
    // A trickling payload checks that ReadAll loops over short reads.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{1 << 20}}) {
      // `ReadAll` consumes its payload, so each chunk size needs a new one. With the chunk of
      // 1048576, the body of 1048577 bytes needs at least two reads, and its excess byte comes
      // only after the limit has been filled exactly.
      auto result =
          ReadAll(std::make_unique<TricklePayload>(body, chunk), c.max_size);
      if (c.accepted) {
        EXPECT_THAT(result, IsOkAndHolds(body)) << "chunk=" << chunk;
      } else {
        EXPECT_THAT(result, StatusIs(StatusCode::kResourceExhausted,
                                     HasSubstr("larger than the limit")))
            << "chunk=" << chunk;
      }
    }
  }
}

TEST(ReadAll, PassesReadErrorsOn) {
  // The seven bytes fit the limit of 1024, so the only reason to fail is the read error; the bytes
  // already collected must not be returned as a success.
  auto result = ReadAll(
      std::make_unique<TricklePayload>(
          "partial", 3, Status(StatusCode::kUnavailable, "connection reset")),
      1024);
  EXPECT_THAT(result, StatusIs(StatusCode::kUnavailable,
                               HasSubstr("connection reset")));
}

TEST(ReadAll, NullPayloadIsAnEmptyBody) {
  EXPECT_THAT(ReadAll(nullptr, 10), IsOkAndHolds(std::string()));
}

TEST(ReadAll, HugeLimitMeansNoLimit) {
  // The cast gives the largest `std::size_t`, where computing the limit plus one would wrap to 0
  // and refuse every non-empty body.
  EXPECT_THAT(ReadAll(MakeBufferedPayload("abc"), static_cast<std::size_t>(-1)),
              IsOkAndHolds(std::string("abc")));
}

TEST(RestResponse, BufferedResponseLowerCasesHeaderNames) {
  // "X-Twice" sorts before "x-TWICE" in the input because upper-case letters compare lower. Once
  // lower-cased they are equal keys, which a multimap keeps in insertion order, so "1" must stay
  // ahead of "2".
  auto response = MakeBufferedRestResponse(
      200, {{"Content-Type", "text/plain"}, {"X-Twice", "1"}, {"x-TWICE", "2"}},
      "body");
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_THAT(response->Headers(),
              ElementsAre(Pair("content-type", "text/plain"),
                          Pair("x-twice", "1"), Pair("x-twice", "2")));
  // `ExtractPayload` can be called only on an rvalue. The move is just a cast: `response` still
  // owns the object, which is why it can be asked again below.
  auto payload = std::move(*response).ExtractPayload();
  EXPECT_THAT(ReadAll(std::move(payload), 100),
              IsOkAndHolds(std::string("body")));
  // The body is handed out once.
  EXPECT_THAT(ReadAll(std::move(*response).ExtractPayload(), 100),
              IsOkAndHolds(std::string()));
}

// IsHttpError() agrees with AsStatus(): what is not an error maps to OK.
TEST(IsHttpError, AllButTwoHundredsAreErrors) {
  for (int code : {200, 201, 204, 299}) {
    EXPECT_FALSE(IsHttpError(*MakeBufferedRestResponse(code, {}, "")))
        << "code=" << code;
  }
  // 199 and 300 are the nearest neighbours of the accepted range; 0 and 600 lie outside the usual
  // classes altogether.
  for (int code :
       {0, 100, 152, 199, 300, 301, 304, 400, 404, 499, 500, 503, 599, 600}) {
    EXPECT_TRUE(IsHttpError(*MakeBufferedRestResponse(code, {}, "")))
        << "code=" << code;
  }
}

TEST(AsStatus, MapsHttpStatusCodesToCanonicalCodes) {
  // Besides codes with their own mapping, rows such as 418 and 505 pin the fallbacks: other 4xx
  // codes give FAILED_PRECONDITION, other 5xx codes INTERNAL, and values outside those classes
  // UNKNOWN.
  struct Case {
    int http;
    StatusCode expected;
  } const cases[] = {
      {100, StatusCode::kUnknown},
      {200, StatusCode::kOk},
      {204, StatusCode::kOk},
      {299, StatusCode::kOk},
      {301, StatusCode::kUnknown},
      {302, StatusCode::kUnknown},
      {304, StatusCode::kFailedPrecondition},
      {307, StatusCode::kUnknown},
      {400, StatusCode::kInvalidArgument},
      {401, StatusCode::kUnauthenticated},
      {403, StatusCode::kPermissionDenied},
      {404, StatusCode::kNotFound},
      {405, StatusCode::kFailedPrecondition},
      {408, StatusCode::kFailedPrecondition},
      {409, StatusCode::kAborted},
      {410, StatusCode::kFailedPrecondition},
      {412, StatusCode::kFailedPrecondition},
      {416, StatusCode::kOutOfRange},
      {418, StatusCode::kFailedPrecondition},
      {429, StatusCode::kResourceExhausted},
      {499, StatusCode::kCancelled},
      {500, StatusCode::kInternal},
      {501, StatusCode::kUnimplemented},
      {502, StatusCode::kUnavailable},
      {503, StatusCode::kUnavailable},
      {504, StatusCode::kDeadlineExceeded},
      {505, StatusCode::kInternal},
      {599, StatusCode::kInternal},
      {600, StatusCode::kUnknown},
      {0, StatusCode::kUnknown},
      {-1, StatusCode::kUnknown},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("HTTP " + std::to_string(c.http));
    EXPECT_EQ(MapHttpCodeToStatusCode(c.http), c.expected);
    // The temporary response lives until the end of the full expression, so it outlasts the call
    // that reads from it.
    auto status =
        AsStatus(std::move(*MakeBufferedRestResponse(c.http, {}, "why")));
    EXPECT_EQ(status.code(), c.expected);
    if (c.expected != StatusCode::kOk) {
      EXPECT_EQ(status.message(), "why");
      EXPECT_THAT(
          status.error_info().metadata(),
          ElementsAre(Pair("http_status_code", std::to_string(c.http))));
    }
  }
}

TEST(AsStatus, EmptyBodyNamesTheHttpStatusCode) {
  // Without a body there is no text to use as the message, so the message is built from the code.
  EXPECT_THAT(AsStatus(std::move(*MakeBufferedRestResponse(503, {}, ""))),
              StatusIs(StatusCode::kUnavailable, "HTTP status code 503"));
}

TEST(AsStatus, CutsLongBodies) {
  // The marker is added after the cut: 65536 bytes are kept of 1048576, and the message ends up 14
  // characters longer than that.
  auto status = AsStatus(
      std::move(*MakeBufferedRestResponse(500, {}, std::string(1 << 20, 'e'))));
  EXPECT_EQ(status.code(), StatusCode::kInternal);
  EXPECT_EQ(status.message(), std::string(64 * 1024, 'e') + "...[truncated]");
}

}  // namespace
}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
