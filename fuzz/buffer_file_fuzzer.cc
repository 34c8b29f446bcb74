// A file of the disk delivery store, any name and any contents, through the
// reader: it is either refused with DATA_LOSS in a message that stays one
// short, printable line whatever the name holds, or read back as exactly
// the request whose file it is, within the payload bound.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include "fuzz/fuzz_checks.h"
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"

namespace {

namespace otel_internal = ::wendax::cloud::otel_internal;
using ::wendax::cloud::StatusCode;
using ::wendax::fuzz::Escaped;

bool IsPrintable(std::string const& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  FuzzedDataProvider provider(data, size);
  auto const max_payload =
      provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
  auto const name = provider.ConsumeRandomLengthString(256);
  auto const contents = provider.ConsumeRemainingBytesAsString();

  auto const parsed_name = otel_internal::ParseStoredFileName(name);
  if (parsed_name) {
    // A name the reader accepts is one the writer can make, with its count.
    FUZZ_CHECK(otel_internal::MakeStoredFileName(parsed_name->created, 0, 0,
                                                 parsed_name->items)
                   .substr(0, 21) == name.substr(0, 21))
        << Escaped(name);
  }

  auto request = otel_internal::ParseStoredFile(name, contents, max_payload);
  if (!request) {
    auto const& status = request.status();
    FUZZ_CHECK(status.code() == StatusCode::kDataLoss) << status;
    FUZZ_CHECK(IsPrintable(status.message()) && status.message().size() <= 1200)
        << Escaped(status.message());
    return 0;
  }
  FUZZ_CHECK(parsed_name.has_value()) << Escaped(name);
  FUZZ_CHECK(request->items == parsed_name->items);
  FUZZ_CHECK(request->key == name);
  FUZZ_CHECK(request->payload.size() <= max_payload);
  FUZZ_CHECK(otel_internal::MakeStoredFileContents(request->payload) ==
             contents)
      << Escaped(contents);
  return 0;
}
