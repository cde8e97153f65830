// JSON for the HTTP API: a reader into a small value tree and a compact writer.
//
// The reader keeps what a generic DOM loses and the endpoints depend on: the
// first of two members with the same name wins, and a number keeps its text as
// written, so a key sent as a 64-digit JSON number reaches the core digit for
// digit. It accepts exactly one JSON value in UTF-8, nested at most
// kMaxJsonDepth levels deep, and raises EJSONParseException for anything else
// (empty text, trailing data, invalid UTF-8, lone surrogates, deeper nesting,
// which is refused as soon as it is read, before anything deep is built).
//
// The writer produces the API's answer form: compact, members in the order
// added, and only the escapes of quotation mark, backslash, solidus, backspace,
// tab, line feed, form feed and carriage return. The other control characters
// are written as \u00XX, since raw they would make the answer invalid JSON,
// and malformed UTF-8 in a text is replaced by U+FFFD so the answer stays UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

// Arrays and objects inside one another; the API's bodies are flat objects.
constexpr size_t kMaxJsonDepth = 64;

class TJsonValue {
 public:
  enum class TKind { Null, Bool, Number, String, Array, Object };

  TJsonValue() = default;
  explicit TJsonValue(TKind AKind) : FKind(AKind) {}
  // Moves only: a copy of a deep tree would recurse.
  TJsonValue(TJsonValue&&) noexcept = default;
  TJsonValue& operator=(TJsonValue&&) noexcept;
  TJsonValue(const TJsonValue&) = delete;
  TJsonValue& operator=(const TJsonValue&) = delete;
  // Frees nested values without recursion, so a deeply nested body cannot
  // exhaust the stack.
  ~TJsonValue();

  TKind Kind() const { return FKind; }
  bool IsObject() const { return FKind == TKind::Object; }
  bool AsBool() const { return FBool; }
  // A string's value, or a number's text exactly as written.
  const std::string& Text() const { return FText; }
  // For numbers: true for an integer token (no fraction, no exponent) whose
  // value fits in 64 bits; larger integers count as non-integer.
  bool IsInteger() const { return FInteger; }

  const std::vector<TJsonValue>& Items() const { return FItems; }
  const std::vector<std::pair<std::string, TJsonValue>>& Members() const { return FMembers; }
  // The first member of that name, or null when there is none or this is not
  // an object.
  const TJsonValue* Find(std::string_view AName) const;

 private:
  friend class TJsonBuilder;
  void ReleaseChildren() noexcept;

  TKind FKind = TKind::Null;
  bool FBool = false;
  bool FInteger = false;
  std::string FText;
  std::vector<TJsonValue> FItems;
  std::vector<std::pair<std::string, TJsonValue>> FMembers;
};

// Parses one JSON value; raises EJSONParseException on any malformed input.
TJsonValue ParseJson(std::string_view AText);

// Appends AText as a JSON string, quotes included, by the answer rules above.
void AppendJsonString(std::string& AOut, std::string_view AText);

// Builds one compact JSON object, members in the order added. Names and texts
// are UTF-8; a raw value is written as given and must be valid JSON.
class TJsonObjectWriter {
 public:
  TJsonObjectWriter& AddText(std::string_view AName, std::string_view AValue);
  TJsonObjectWriter& AddRaw(std::string_view AName, std::string_view ARawValue);
  TJsonObjectWriter& AddEmptyArray(std::string_view AName);
  std::string ToString() const { return FText + "}"; }

 private:
  void AddName(std::string_view AName);
  std::string FText = "{";
};

}  // namespace kelto
