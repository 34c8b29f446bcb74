// Checks shared by the fuzz targets: valid UTF-8 in every string of a message,
// and how a failed check is reported.
#include "fuzz/fuzz_checks.h"
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/common.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace wendax {
namespace fuzz {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;

// Walks the message depth first by reflection. ListFields returns only fields that are set, and
// reflection shows a map as repeated entry messages, so map keys are checked like other strings,
// under paths such as `attribute_map[0].key`.
std::optional<std::string> FindInvalidUtf8(Message const& message,
                                           std::string const& path) {
  auto const* reflection = message.GetReflection();
  std::vector<FieldDescriptor const*> fields;
  reflection->ListFields(message, &fields);
  for (auto const* field : fields) {
    auto const name = path + "." + field->name();
    auto const count =
        field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i != count; ++i) {
      auto const at =
          field->is_repeated() ? name + "[" + std::to_string(i) + "]" : name;
      // `bytes` fields share the C++ type of strings but may hold anything, so the declared type
      // is tested as well.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING &&
          field->type() == FieldDescriptor::TYPE_STRING) {
        // Reflection may return a reference to `scratch`, which therefore has to outlive `text`.
        std::string scratch;
        auto const& text =
            field->is_repeated()
                ? reflection->GetRepeatedStringReference(message, field, i,
                                                         &scratch)
                : reflection->GetStringReference(message, field, &scratch);
        if (!IsValidUtf8(text)) return at + " = \"" + Escaped(text) + "\"";
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        auto const& child =
            field->is_repeated()
                ? reflection->GetRepeatedMessage(message, field, i)
                : reflection->GetMessage(message, field);
        // `at` becomes the prefix of the child's paths, and the first hit ends the whole walk.
        if (auto found = FindInvalidUtf8(child, at)) return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void Fail(std::string const& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

bool IsValidUtf8(std::string_view text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(
      text.data(), static_cast<int>(text.size()));
}

// The path starts with the short type name of the message, as in `Span.display_name.value`.
std::optional<std::string> FindInvalidUtf8(Message const& message) {
  return FindInvalidUtf8(message, message.GetDescriptor()->name());
}

void CheckAcceptedByParser(Message const& message) {
  // Runs before the round trip because it can name the offending field, while a failed parse only
  // returns false.
  if (auto found = FindInvalidUtf8(message)) {
    Fail("invalid UTF-8 in " + *found);
  }
  std::string wire;
  if (!message.SerializeToString(&wire)) Fail("cannot serialise the message");
  // New() makes an empty message of the same concrete type, which the caller owns.
  std::unique_ptr<Message> parsed(message.New());
  if (!parsed->ParseFromString(wire)) {
    Fail("the serialised " + message.GetDescriptor()->name() +
         " does not parse again");
  }
}

std::string Escaped(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out;
  for (std::size_t i = 0; i != text.size() && i != kShown; ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too; otherwise the literal text \x41 would look like an escaped
    // byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the backslash, the x, two hex digits and the terminating zero.
      char buffer[5];
      std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
      out += buffer;
    }
  }
  // A text of 100 bytes shows its first 64 and then "... (100 bytes)".
  if (text.size() > kShown) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

}  // namespace fuzz
}  // namespace wendax
