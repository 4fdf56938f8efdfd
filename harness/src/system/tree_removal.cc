/*
 * Lets a RemovalStop travel as a std::error_code: make_error_code pairs its number with a private
 * category, whose message() turns that number back into text.
 */
#include "system/tree_removal.h"

#include <string>

namespace live {
namespace {

class RemovalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "remove_tree"; }
  std::string message(int value) const override {
    switch (static_cast<RemovalStop>(value)) {
      case RemovalStop::moved: return "the tree was moved while it was being removed";
      case RemovalStop::mounted: return "another file system is mounted there; it was left as it is";
      case RemovalStop::out_of_time: return "the time for removing it ran out";
    }
    return "stopped";
  }
};

}  // namespace

std::error_code make_error_code(RemovalStop stop) {
  // Error categories compare by address, so every code made here must point to this one static
  // object.
  static const RemovalCategory category;
  return {static_cast<int>(stop), category};
}

}  // namespace live
