#include "suite/selection.h"

#include <algorithm>
#include <vector>

#include "suite/registry.h"

namespace live {
namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

/// GoogleTest's patterns: '*' for any run of characters, '?' for one.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // where the last '*' was, to go back to
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return !p.empty() && glob_matches(p, name); });
}

}  // namespace

bool filter_matches(std::string_view filter, std::string_view full_name) {
  const std::size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  // As GoogleTest reads it: "-x" is "*-x", but "" alone selects nothing.
  const std::vector<std::string> include =
      positive.empty() && dash != std::string_view::npos ? std::vector<std::string>{"*"} : split(positive, ':');
  const std::vector<std::string> exclude =
      dash == std::string_view::npos ? std::vector<std::string>{} : split(filter.substr(dash + 1), ':');
  return any_matches(include, full_name) && !any_matches(exclude, full_name);
}

std::string with_bare_case_names(std::string_view filter) {
  const std::string prefix = std::string(kSuiteName) + ".";
  const auto widen = [&](std::string_view section) {
    std::string widened;
    bool first = true;
    for (const std::string& pattern : split(section, ':')) {
      // Empty patterns stay, so that ":" does not become "", nor ":-x" "-x".
      if (!first) widened += ':';
      first = false;
      widened += pattern;
      // Kept as it is too, so that a pattern such as "live*" still matches full names.
      // "*" already takes every full name.
      if (!pattern.empty() && pattern != "*" && pattern.find('.') == std::string::npos) {
        widened += ":" + prefix + pattern;
      }
    }
    return widened;
  };
  const std::size_t dash = filter.find('-');
  if (dash == std::string_view::npos) return widen(filter);
  return widen(filter.substr(0, dash)) + "-" + widen(filter.substr(dash + 1));
}

std::size_t selected_count(std::string_view filter, std::span<const CaseEntry> cases) {
  const std::string prefix = std::string(kSuiteName) + ".";
  return static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(), [&](const CaseEntry& entry) {
    return filter_matches(filter, prefix + std::string(entry.name));
  }));
}

}  // namespace live
