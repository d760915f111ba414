// Regular expressions for tests, instantiated once in the testing library: a test unit that includes <regex>
// itself takes some fifteen seconds longer to compile under the sanitizers.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace hvtest {
// An ECMAScript expression, as std::regex reads it.
class Pattern {
 public:
  explicit Pattern(const std::string& expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The whole text matches.
  bool matches(const std::string& text) const;
  // Some part of the text matches.
  bool foundIn(const std::string& text) const;
  std::string replaced(const std::string& text, const std::string& with) const;
  // The groups of a whole match, [0] the whole text; empty when the text does not match.
  std::vector<std::string> groups(const std::string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

inline bool regexMatch(const std::string& text, const std::string& expression) {
  return Pattern(expression).matches(text);
}
inline bool regexSearch(const std::string& text, const std::string& expression) {
  return Pattern(expression).foundIn(text);
}
}  // namespace hvtest
