/*
 * Reads JSON text into a TJsonValue tree and writes compact JSON text. ParseJson feeds the
 * library's SAX events to a TJsonBuilder, which keeps open arrays and objects on a stack and
 * attaches each finished value to the level below, keeping every duplicate member in order.
 * TJsonValue frees nested children without recursion, and TJsonObjectWriter builds an object on
 * AppendJsonString's escaping.
 */
#include "Platform/Json.h"

#include <nlohmann/json.hpp>

#include "Platform/Exceptions.h"
#include "Platform/Text.h"

namespace kelto {

TJsonValue& TJsonValue::operator=(TJsonValue&& AOther) noexcept {
  if (this != &AOther) {
    // The old children are released first, without recursion, before the new ones are moved in.
    ReleaseChildren();
    FKind = AOther.FKind;
    FBool = AOther.FBool;
    FInteger = AOther.FInteger;
    FText = std::move(AOther.FText);
    FItems = std::move(AOther.FItems);
    FMembers = std::move(AOther.FMembers);
  }
  return *this;
}

TJsonValue::~TJsonValue() { ReleaseChildren(); }

void TJsonValue::ReleaseChildren() noexcept {
  if (FItems.empty() && FMembers.empty()) return;
  // Children are moved out level by level into one flat list, so every value
  // that is finally destroyed has no children left.
  std::vector<TJsonValue> pending;
  auto takeChildren = [&pending](TJsonValue& AValue) {
    for (auto& item : AValue.FItems) pending.push_back(std::move(item));
    for (auto& member : AValue.FMembers) pending.push_back(std::move(member.second));
    AValue.FItems.clear();
    AValue.FMembers.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    // Moving the value out before popping lets its children join pending; it is destroyed at the
    // end of the iteration with no children left, so its destructor does not recurse.
    TJsonValue value = std::move(pending.back());
    pending.pop_back();
    takeChildren(value);
  }
}

// Members are searched in the order they were stored, so of duplicate names the earliest wins; an
// array or scalar has no members and gives null.
const TJsonValue* TJsonValue::Find(std::string_view AName) const {
  for (const auto& member : FMembers)
    if (member.first == AName) return &member.second;
  return nullptr;
}

// Builds the value tree from the parser's events. Open containers wait on a
// stack; a finished value is attached to the container below it.
class TJsonBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(TJsonValue(TJsonValue::TKind::Null)); }
  bool boolean(bool AValue) {
    TJsonValue v(TJsonValue::TKind::Bool);
    v.FBool = AValue;
    return Put(std::move(v));
  }
  bool number_integer(json::number_integer_t AValue) {
    // Non-negative integers come as unsigned, so a signed zero was written "-0".
    return PutNumber(AValue == 0 ? std::string("-0") : std::to_string(AValue), true);
  }
  bool number_unsigned(json::number_unsigned_t AValue) { return PutNumber(std::to_string(AValue), true); }
  // The raw token is kept, so "1.50" stays "1.50" and is not rebuilt from the parsed double.
  bool number_float(json::number_float_t, const json::string_t& ARaw) { return PutNumber(ARaw, false); }
  bool string(json::string_t& AValue) {
    TJsonValue v(TJsonValue::TKind::String);
    v.FText = std::move(AValue);
    return Put(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON text format
  bool start_object(std::size_t) {
    if (!CanOpen()) return false;
    FOpen.emplace_back(TJsonValue::TKind::Object);
    // Each open container gets a key slot, so FOpen and FOpenKeys always have equal lengths; an
    // array leaves its slot empty.
    FOpenKeys.emplace_back();
    return true;
  }
  bool key(json::string_t& AName) {
    FOpenKeys.back() = std::move(AName);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (!CanOpen()) return false;
    FOpen.emplace_back(TJsonValue::TKind::Array);
    FOpenKeys.emplace_back();
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& AError) {
    FError = AError.what();
    return false;
  }

  std::string FError;
  TJsonValue FResult;
  bool FHasResult = false;

 private:
  // Each open level costs a value and a name; a body of brackets alone would
  // build a tree many times its own size.
  bool CanOpen() {
    // With kMaxJsonDepth at 64, the 65th opening bracket is refused while 64 containers are open.
    if (FOpen.size() < kMaxJsonDepth) return true;
    FError = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  bool PutNumber(std::string ARaw, bool AInteger) {
    TJsonValue v(TJsonValue::TKind::Number);
    v.FText = std::move(ARaw);
    v.FInteger = AInteger;
    return Put(std::move(v));
  }

  bool Put(TJsonValue AValue) {
    // With nothing open, the value is the whole document: a scalar document ends here, and a
    // container ends when Close pops the last level.
    if (FOpen.empty()) {
      FResult = std::move(AValue);
      FHasResult = true;
    } else if (FOpen.back().FKind == TJsonValue::TKind::Object) {
      // The key slot is moved out, and the next key event fills it again.
      FOpen.back().FMembers.emplace_back(std::move(FOpenKeys.back()), std::move(AValue));
    } else {
      FOpen.back().FItems.push_back(std::move(AValue));
    }
    return true;
  }

  bool Close() {
    // The finished container leaves the stack before Put, so it is attached to its parent or
    // becomes the result.
    TJsonValue done = std::move(FOpen.back());
    FOpen.pop_back();
    FOpenKeys.pop_back();
    return Put(std::move(done));
  }

  std::vector<TJsonValue> FOpen;
  std::vector<std::string> FOpenKeys;
};

TJsonValue ParseJson(std::string_view AText) {
  TJsonBuilder builder;
  bool ok = false;
  try {
    // sax_parse returns false when a callback returns false, as CanOpen and parse_error do.
    ok = nlohmann::json::sax_parse(AText.begin(), AText.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    // Anything else (no memory left) is not the body's fault and keeps its own class.
    throw EJSONParseException(e.what());
  }
  // FError is empty when parsing stopped without a message from the builder, and the generic text
  // is used instead.
  if (!ok || !builder.FHasResult)
    throw EJSONParseException(builder.FError.empty() ? std::string("invalid JSON") : builder.FError);
  return std::move(builder.FResult);
}

void AppendJsonString(std::string& AOut, std::string_view AText) {
  static const char kHex[] = "0123456789abcdef";
  AOut.push_back('"');
  size_t i = 0;
  while (i < AText.size()) {
    const auto c = static_cast<uint8_t>(AText[i]);
    if (c >= 0x80) {
      // When the length is 0, only this one byte is replaced and scanning resumes at the next
      // byte, so a valid sequence after it is kept.
      const size_t length = Utf8SequenceLength(AText.substr(i));
      if (length == 0) {
        AOut.append("\xEF\xBF\xBD");  // U+FFFD for each malformed byte
        ++i;
      } else {
        AOut.append(AText.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': AOut.append("\\\""); break;
      case '\\': AOut.append("\\\\"); break;
      case '/': AOut.append("\\/"); break;
      case '\b': AOut.append("\\b"); break;
      case '\t': AOut.append("\\t"); break;
      case '\n': AOut.append("\\n"); break;
      case '\f': AOut.append("\\f"); break;
      case '\r': AOut.append("\\r"); break;
      default:
        if (c < 0x20) {
          AOut.append("\\u00");
          AOut.push_back(kHex[c >> 4]);
          AOut.push_back(kHex[c & 0xF]);
        } else {
          AOut.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  AOut.push_back('"');
}

void TJsonObjectWriter::AddName(std::string_view AName) {
  // FText holds only "{" until the first member, so a comma comes before every member but the
  // first.
  if (FText.size() > 1) FText.push_back(',');
  AppendJsonString(FText, AName);
  FText.push_back(':');
}

TJsonObjectWriter& TJsonObjectWriter::AddText(std::string_view AName, std::string_view AValue) {
  AddName(AName);
  AppendJsonString(FText, AValue);
  return *this;
}

TJsonObjectWriter& TJsonObjectWriter::AddRaw(std::string_view AName, std::string_view ARawValue) {
  AddName(AName);
  FText.append(ARawValue);
  return *this;
}

TJsonObjectWriter& TJsonObjectWriter::AddEmptyArray(std::string_view AName) {
  AddName(AName);
  FText.append("[]");
  return *this;
}

}  // namespace kelto
