/*
 * Compiles an expression once and applies it to texts, keeping std::regex inside a private struct
 * defined here.
 */
#include "testing/pattern.h"

#include <regex>

namespace hvtest {

struct Pattern::Compiled {
  std::regex re;
};

// A malformed expression makes std::regex throw, and no Pattern comes into being.
Pattern::Pattern(const std::string& expression) : compiled_(new Compiled{std::regex(expression)}) {}

Pattern::~Pattern() = default;

bool Pattern::matches(const std::string& text) const {
  return std::regex_match(text, compiled_->re);
}

bool Pattern::foundIn(const std::string& text) const {
  return std::regex_search(text, compiled_->re);
}

std::string Pattern::replaced(const std::string& text, const std::string& with) const {
  return std::regex_replace(text, compiled_->re, with);
}

std::vector<std::string> Pattern::groups(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, compiled_->re)) return {};
  std::vector<std::string> out;
  // Element 0 is the whole match, and a group that took no part gives an empty string: (a)(b)? on
  // "a" gives "a", "a", "".
  for (const auto& g : m) out.push_back(g.str());
  return out;
}
}  // namespace hvtest
