// formula names: the canonical and abbreviated name forms and the components that @Name picks.
#include "formula/formula_internal.h"

namespace quillo::formula {

namespace {

// Converts hierarchical names between the labelled form (CN=x/O=y) and the plain form (x/y), and
// picks single components by label. The public functions cut the name at each slash, work on the
// parts and, for a whole name, join them again. An empty part survives the cut, so "a//b" has
// three parts, and even an empty text gives one. nameComponent canonicalizes first, so labelled
// and plain names are searched the same way.
std::vector<std::string> splitComponents(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    parts.emplace_back(
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The label of a component ("cn", "ou", "o", "c", folded) and its value; no label gives "".
std::pair<std::string, std::string> splitLabel(const std::string& comp) {
  // Only the four known labels split off, at the first '='; in "x=y" the sign belongs to the value
  // and the component stays whole.
  const std::size_t eq = comp.find('=');
  if (eq == std::string::npos) return {std::string(), comp};
  const std::string label = fold(comp.substr(0, eq));
  if (label == "cn" || label == "ou" || label == "o" || label == "c") return {label, comp.substr(eq + 1)};
  return {std::string(), comp};
}

bool hasLabels(const std::vector<std::string>& parts) {
  for (const std::string& p : parts)
    if (!splitLabel(p).first.empty()) return true;
  return false;
}

bool twoLetters(const std::string& s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return s.size() == 2 && letter(s[0]) && letter(s[1]);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string nameCanonicalize(std::string_view name) {
  if (name.empty() || name.find('@') != std::string_view::npos) return std::string(name);
  std::vector<std::string> parts = splitComponents(name);
  // One label anywhere marks the name as canonical already, and a flat name has no hierarchy to
  // label; both come back unchanged.
  if (parts.size() == 1 || hasLabels(parts)) return std::string(name);
  const std::size_t n = parts.size();
  // A two-letter last part is a country only with an organization and a name before it: x/y/z/US
  // becomes CN=x/OU=y/O=z/C=US, but x/US becomes CN=x/O=US.
  const bool country = n >= 3 && twoLetters(parts[n - 1]);
  const std::size_t org = country ? n - 2 : n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const char* label = i == 0 ? "CN=" : i == org ? "O=" : (country && i == n - 1) ? "C=" : "OU=";
    parts[i] = label + parts[i];
  }
  return join(parts);
}

std::string nameAbbreviate(std::string_view name) {
  if (name.empty() || name.find('@') != std::string_view::npos) return std::string(name);
  std::vector<std::string> parts = splitComponents(name);
  for (std::string& p : parts) p = splitLabel(p).second;
  return join(parts);
}

std::string nameComponent(std::string_view name, NameForm form) {
  switch (form) {
    case NameForm::Abbreviate:
      return nameAbbreviate(name);
    case NameForm::Canonicalize:
      return nameCanonicalize(name);
    default:
      break;
  }
  if (name.empty()) return std::string();
  if (name.find('@') != std::string_view::npos)
    return form == NameForm::CN ? std::string(name) : std::string();
  const std::vector<std::string> parts = splitComponents(nameCanonicalize(name));
  // A flat name without a label counts as a common name and has no other component.
  if (parts.size() == 1 && splitLabel(parts[0]).first.empty())
    return form == NameForm::CN ? parts[0] : std::string();
  const char* want = form == NameForm::CN    ? "cn"
                     : form == NameForm::O   ? "o"
                     : form == NameForm::OU1 ? "ou"
                                             : "c";
  for (const std::string& p : parts) {
    auto [label, value] = splitLabel(p);
    if (label == want) return value;
  }
  return std::string();
}

}  // namespace quillo::formula
