// Hexadecimal text: the one digit reader, pair decoder and writer of the node.
// Every reader of hexadecimal text (key texts, block texts, address checks,
// integer text, percent escapes) decodes through DecodeHexPairs or
// HexDigitValue and keeps its own rules about lengths, prefixes and errors;
// the rules of a digit and of a pair live here only.
// Pure functions: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelto {

// The value of one hexadecimal digit, 0 to 9, a to f or A to F; -1 for any
// other character (a byte of a longer UTF-8 sequence included).
int HexDigitValue(char c);

// Reads the first ACount pairs of AText (characters 2k and 2k + 1 make byte
// k; AText holds at least 2 * ACount characters) into ADest. Returns the index
// of the first pair that is not two digits, with the bytes before it written,
// or ACount when every pair was read. No prefix is skipped.
size_t DecodeHexPairs(std::string_view AText, uint8_t* ADest, size_t ACount);

// Two upper-case hexadecimal digits per byte, no prefix.
std::string HexText(const uint8_t* data, size_t size);

}  // namespace kelto
