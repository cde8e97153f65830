// The HTTP API's JSON reader over any body. Beside the sanitizers it checks
// what the reader and the answer writer promise together: nothing but
// EJSONParseException comes out of a refusal, and a value that was read,
// written back with the answer writer's strings and its numbers' own text,
// reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Exceptions.h"
#include "Platform/Json.h"

namespace {

using kelto::TJsonValue;

void Write(const TJsonValue& AValue, std::string& AOut) {
  switch (AValue.Kind()) {
    case TJsonValue::TKind::Null:
      AOut += "null";
      break;
    case TJsonValue::TKind::Bool:
      AOut += AValue.AsBool() ? "true" : "false";
      break;
    case TJsonValue::TKind::Number:
      AOut += AValue.Text();
      break;
    case TJsonValue::TKind::String:
      kelto::AppendJsonString(AOut, AValue.Text());
      break;
    case TJsonValue::TKind::Array: {
      AOut += '[';
      bool first = true;
      for (const auto& item : AValue.Items()) {
        if (!first) AOut += ',';
        first = false;
        Write(item, AOut);
      }
      AOut += ']';
      break;
    }
    case TJsonValue::TKind::Object: {
      AOut += '{';
      bool first = true;
      for (const auto& [name, item] : AValue.Members()) {
        if (!first) AOut += ',';
        first = false;
        kelto::AppendJsonString(AOut, name);
        AOut += ':';
        Write(item, AOut);
      }
      AOut += '}';
      break;
    }
  }
}

bool Same(const TJsonValue& A, const TJsonValue& B) {
  if (A.Kind() != B.Kind() || A.AsBool() != B.AsBool() || A.Text() != B.Text() || A.IsInteger() != B.IsInteger() ||
      A.Items().size() != B.Items().size() || A.Members().size() != B.Members().size())
    return false;
  for (size_t i = 0; i < A.Items().size(); ++i)
    if (!Same(A.Items()[i], B.Items()[i])) return false;
  for (size_t i = 0; i < A.Members().size(); ++i)
    if (A.Members()[i].first != B.Members()[i].first || !Same(A.Members()[i].second, B.Members()[i].second))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TJsonValue value;
  try {
    value = kelto::ParseJson(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  } catch (const kelto::EJSONParseException&) {
    return 0;
  }
  std::string written;
  Write(value, written);
  // Raises (and so fails the run) when the writer made something unreadable.
  const TJsonValue again = kelto::ParseJson(written);
  if (!Same(value, again)) std::abort();
  return 0;
}
