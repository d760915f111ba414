// Records whose every byte follows from the writer and the sequence number, so that a reader can tell a
// torn or mixed-up record from a whole one: "<writer>:<seq>:" and then filler up to a length from lo to hi.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace apictrtest {
inline char filler(int writer, int seq, std::size_t at) {
  return static_cast<char>('a' + (writer * 7 + seq * 13 + static_cast<int>(at)) % 26);
}

inline void makeRecord(int writer, int seq, int lo, int hi, std::string& out) {
  out = std::to_string(writer) + ":" + std::to_string(seq) + ":";
  std::size_t length = static_cast<std::size_t>(lo + (seq * 37 + writer * 11) % (hi - lo + 1));
  for (std::size_t at = out.size(); at < length; ++at) out.push_back(filler(writer, seq, at));
}

// The writer and sequence of a whole record; nullopt for anything else.
inline std::optional<std::pair<int, int>> checkRecord(const std::string& text, int lo, int hi) {
  std::size_t a = text.find(':');
  std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  int writer = std::stoi(text.substr(0, a));
  int seq = std::stoi(text.substr(a + 1, b - a - 1));
  std::string expected;
  makeRecord(writer, seq, lo, hi, expected);
  if (expected != text) return std::nullopt;
  return std::make_pair(writer, seq);
}
}  // namespace apictrtest
