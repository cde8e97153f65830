// Text helpers with the exact rules the node's formats depend on. Text is held
// as UTF-8 in std::string; lengths that the formats count in UTF-16 units and
// the one-byte-per-character conversion of protocol and log text live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

using TBytes = std::vector<uint8_t>;

// Integer text: optional leading blanks, optional sign, then decimal digits or
// hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow and
// the value must fit in a signed 32-bit integer.
bool TryStrToInt(std::string_view text, int32_t& value);
// As TryStrToInt; raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);
// The same rules for a signed 64-bit value.
bool TryStrToInt64(std::string_view text, int64_t& value);
int64_t StrToInt64(std::string_view text);

// Boolean text: a decimal number is true unless zero; otherwise "True" or
// "False" in any letter case. Raises EConvertError
// "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view text);

// Splits at every separator character; empty parts are kept (a trailing
// separator gives an empty last part) and the empty text gives no parts.
std::vector<std::string> Split(std::string_view text, std::string_view separators);

// One byte per character: byte b becomes the character U+00bb.
std::string BytesToText(const uint8_t* data, size_t size);
std::string BytesToText(const TBytes& bytes);
// One byte per character: a character up to U+00FF becomes that byte, any
// other character (or a malformed UTF-8 byte) becomes '?'.
TBytes TextToBytes(std::string_view text);
std::string TextToByteString(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts the text (1 for
// an ASCII character), or 0 when the text is empty or starts with a malformed
// sequence: a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF or a sequence cut short.
size_t Utf8SequenceLength(std::string_view text);

// Length in UTF-16 code units.
size_t Utf16Length(std::string_view text);
// The units [start, start + count) of the text. A surrogate pair cut in half
// leaves its half as '?'.
std::string Utf16Copy(std::string_view text, size_t start, size_t count);

// Cuts the characters up to U+0020 (blanks and control characters) from the
// ends. Byte-wise is exact: no byte of a longer UTF-8 sequence is that small.
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);

// ASCII letter case only, as the node's formats need.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
// <0, 0, >0 comparing both texts folded to upper case.
int CompareText(std::string_view a, std::string_view b);

bool StartsWith(std::string_view text, std::string_view prefix);

// Inserts the text into a list kept sorted by CompareText, unless an entry
// equal to it regardless of letter case is already there (the list then
// stays as it is, first spelling kept). True when it was inserted.
bool InsertSortedText(std::vector<std::string>& list, const std::string& text);

}  // namespace kelto
