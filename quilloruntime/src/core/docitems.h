// Items of trigger and command documents as their records hold them: texts cut to their field, multi-line
// texts held with line feeds and stored with NUL bytes between lines, numbers with -1 for "not there", text
// lists written from ";"-separated texts, keywords compared without regard to case.
#pragma once
#include <quillo/nquillo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/text.h"

namespace hvdoc {

// prefix + base + suffix, the item of a condition field.
std::string itemName(const char* prefix, const char* base, const char* suffix);

// Reads a text item of at most max characters into field (max + 1 bytes); a missing item reads empty.
// Returns the length read.
std::size_t readText(QNOTEHANDLE note, const std::string& item, char* field, std::size_t max);
// The same for a multi-line text: every NUL byte inside the value becomes a line feed.
std::size_t readLines(QNOTEHANDLE note, const std::string& item, char* field, std::size_t max);
// A text item as a string of at most max characters.
std::string readString(QNOTEHANDLE note, const std::string& item, std::size_t max);

// Whether a text read into a buffer of `size` bytes with length n may have been cut: the whole of a text that
// is cut fills its buffer to within one character (of at most four bytes); a shorter one is the whole text.
// Reading a short text first into a small buffer thus gives what reading it into its full field gives,
// without clearing and filling the large one.
constexpr bool mayBeCut(std::size_t n, std::size_t size) {
  return n + 4 >= size;
}
// readLines of at most max characters, read into small (smallSize bytes) first and into field (max + 1
// bytes) only when it may have been cut there; text gets the buffer that holds the result.
std::size_t readLinesOf(QNOTEHANDLE note, const std::string& item, char* small, std::size_t smallSize,
                        char* field, std::size_t max, const char** text);

// Writes a text up to its terminator (null: the empty text).
void writeText(QNOTEHANDLE note, const std::string& item, const char* text);
// Writes a multi-line text with its line feeds turned into NUL bytes, at its full length.
void writeLines(QNOTEHANDLE note, const std::string& item, const char* text);
// Writes a text list from ";"-separated entries (one leading blank of each dropped); a null or empty text
// writes one empty entry, a text without entries is written whole.
void writeTextList(QNOTEHANDLE note, const std::string& item, const char* text);

// A number item as a 32-bit integer; missing gives the default.
std::int32_t readLong(QNOTEHANDLE note, const std::string& item, std::int32_t missing = -1);
// A number item, deleted instead when the value is the absent marker.
void writeNumber(QNOTEHANDLE note, const std::string& item, std::int32_t value, std::int32_t absent = -1);
// A number item written whatever its value.
void writeNumberAlways(QNOTEHANDLE note, const std::string& item, std::int32_t value);
// A time item; missing gives the platform's "no time" value.
TIMEDATE readTime(QNOTEHANDLE note, const std::string& item);
// A time item, deleted instead when it holds "no time" (what a missing item reads as).
void writeTime(QNOTEHANDLE note, const std::string& item, const TIMEDATE& value);
bool isNoTime(const TIMEDATE& t);

// Case-insensitive keyword comparisons in the native character set.
bool same(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view head);

// A stored text that stands for a setting: "[NAME]".
bool isBracketVariable(std::string_view text);

}  // namespace hvdoc
