/*
 * Checks an id's length and first character, then each character against explicit ASCII ranges, so
 * the locale plays no part.
 */
#include "ids.h"

#include <algorithm>

namespace vek {

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace vek
