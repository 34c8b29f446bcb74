// The derived wire size of a gRPC request.
#include "emulator/wire_bytes.h"
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <algorithm>
#include <string>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

// gRPC's message prefix: a compression flag and a 4-byte length.
constexpr std::size_t kPrefixBytes = 5;

// The size of `bytes` gzip-compressed at zlib's default level, window and
// memory settings, which are gRPC's.
std::size_t GzipSize(std::string const& bytes) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = google::protobuf::io::GzipOutputStream::GZIP;
    google::protobuf::io::GzipOutputStream gzip(&sink, options);
    void* data = nullptr;
    int size = 0;
    std::size_t written = 0;
    while (written < bytes.size() && gzip.Next(&data, &size)) {
      auto const n =
          std::min(bytes.size() - written, static_cast<std::size_t>(size));
      bytes.copy(static_cast<char*>(data), n, written);
      written += n;
      if (n < static_cast<std::size_t>(size)) {
        gzip.BackUp(size - static_cast<int>(n));
      }
    }
    gzip.Close();
  }
  return out.size();
}

}  // namespace

WireBytes MeasureWireBytes(google::protobuf::Message const& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  WireBytes result;
  result.plain = kPrefixBytes + bytes.size();
  result.gzip = std::min(result.plain, kPrefixBytes + GzipSize(bytes));
  return result;
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
