#include "live/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "live/home.h"

namespace live {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// More directories than the background closer holds at once, nested and side
// by side, with files and a link out of the tree that must not be followed.
TEST(RemoveTree, RemovesEverythingAtOnceAndClosesEveryDescriptorSoon) {
  IsolatedHome outside = make_home();
  write_file(outside.path() / "keep", "kept");
  IsolatedHome home = make_home();
  const fs::path root = home.path() / "tree";
  for (int i = 0; i < 150; ++i) {
    const fs::path dir = root / std::to_string(i) / "inner";
    fs::create_directories(dir);
    write_file(dir / "file", "x");
  }
  fs::create_directory_symlink(outside.path(), root / "link");
  const std::size_t before = open_descriptors();

  const std::optional<RemoveFailure> failed = remove_tree(root);
  EXPECT_FALSE(failed) << failed->path << ": " << failed->error.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << "the tree must be gone when remove_tree returns";
  EXPECT_EQ(read_file(outside.path() / "keep"), "kept");

  wait_for_background_closes();
  EXPECT_EQ(open_descriptors(), before) << "a removed directory's descriptor was never closed";
}

}  // namespace
}  // namespace live
