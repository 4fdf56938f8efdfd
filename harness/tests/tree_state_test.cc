// Reading a tree's state: what is recorded, what is never followed, where a
// reading stops, and what two readings say changed.
#include "system/tree_state.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "live/home.h"

namespace live {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps Windows from writing "\n" as "\r\n", which would change the sizes the tests
// expect. An existing file is truncated first, and the temporary stream closes at the end of the
// statement, so the bytes are written out before the next step reads the tree.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keeps the order of the entries, so that comparing the result checks the order of a reading as
// well as its contents.
std::vector<std::string> paths_of(const TreeState& state) {
  std::vector<std::string> paths;
  for (const TreeEntry& entry : state.entries) paths.push_back(entry.path);
  return paths;
}

/// Whether this system lets this process make symbolic links.
bool links_allowed(const fs::path& dir) {
  // With an error code a refusal becomes a plain false instead of an exception. The link may
  // dangle, and it is removed again so that the probe does not show up in a later reading.
  std::error_code error;
  fs::create_symlink("nowhere", dir / "probe", error);
  fs::remove(dir / "probe");
  return !error;
}

TEST(TreeState, RecordsEveryEntryInPathOrderAndFollowsNoLink) {
  IsolatedHome outside;
  put(outside.path() / "secret", "not to be read");
  IsolatedHome home;
  const fs::path root = home.path();
  fs::create_directories(root / "a" / "b");
  // Tells path order from plain string order: '-' sorts before '/', so comparing bytes would put
  // "a-b" ahead of "a/b". The expected list keeps a directory's contents directly after the
  // directory.
  put(root / "a-b", "");
  put(root / "small", "line\n");
  put(root / "big", std::string(100, 'x'));
  std::vector<std::string> expected = {".", "a", "a/b", "a-b", "big", "small"};
  const bool links = links_allowed(root);
  if (links) {
    fs::create_directory_symlink(outside.path(), root / "out");
    // The two links point at each other, so a reading that followed them would never reach a file.
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    expected = {".", "a", "a/b", "a-b", "big", "loop1", "loop2", "out", "small"};
  }
  TreeLimits limits;
  // Ten bytes lie between the sizes of "small" (5) and "big" (100), so one file's content is held
  // and the other's is not.
  limits.max_held = 10;
  const TreeState state = read_tree_state(root, limits);
  EXPECT_EQ(state.stop, TreeStop::none) << state.incomplete;
  EXPECT_EQ(paths_of(state), expected);
  // Returns a reference into `state`. A path that was not recorded throws, which fails the test
  // with the path's name instead of reading a wrong entry.
  const auto at = [&](std::string_view path) -> const TreeEntry& {
    for (const TreeEntry& entry : state.entries) {
      if (entry.path == path) return entry;
    }
    throw std::runtime_error("no entry " + std::string(path));
  };
  EXPECT_EQ(at("a").type, EntryType::directory);
  EXPECT_EQ(at("small").content, "line\n");
  EXPECT_EQ(at("small").size, 5u);
  // Too large to hold: its size and hash only.
  EXPECT_EQ(at("big").content, std::nullopt);
  EXPECT_EQ(at("big").size, 100u);
  EXPECT_EQ(at("big").hash, fnv1a64(std::string(100, 'x')));
  // An empty file that was read has empty content; nullopt is kept for content that is not held.
  EXPECT_EQ(at("a-b").content, "");
  if (links) {
    EXPECT_EQ(at("out").type, EntryType::link);
    EXPECT_EQ(fs::path(at("out").target), outside.path());
    EXPECT_EQ(at("loop1").target, "loop2");
  }
}

#if !defined(_WIN32)
// A home below a temporary directory that is a link to another file system
// (as /tmp is on macOS) is read whole: only a mount inside it is not.
TEST(TreeState, ARootBelowALinkToAnotherFileSystemIsReadWhole) {
  IsolatedHome scratch;
  std::error_code error;
  // /dev/shm is usually a memory file system on Linux, apart from the one that holds temporary
  // files. Where it is missing or on the same device, the test is skipped.
  const fs::path elsewhere = fs::path("/dev/shm") / ("vek-live-test-" + scratch.path().filename().string());
  struct stat here {};
  struct stat there {};
  // The order matters: the directory must exist before stat can look at it, and the device numbers
  // mean something only once both calls have succeeded.
  if (!fs::create_directory(elsewhere, error) || ::stat(scratch.path().c_str(), &here) != 0 ||
      ::stat(elsewhere.c_str(), &there) != 0 || here.st_dev == there.st_dev || !links_allowed(scratch.path())) {
    fs::remove_all(elsewhere, error);
    GTEST_SKIP() << "no other file system to link to here";
  }
  fs::create_directory_symlink(elsewhere, scratch.path() / "tmp");
  // The link lies above the root, so it is resolved on the way there and is not itself an entry of
  // the tree.
  const fs::path root = scratch.path() / "tmp" / "home";
  fs::create_directories(root / "a" / "b");
  put(root / "a" / "b" / "c.txt", "hello\n");
  const TreeState state = read_tree_state(root, TreeLimits{});
  // The reading is already held in `state`, so the directory outside the scratch home can go
  // before the checks.
  fs::remove_all(elsewhere);
  EXPECT_EQ(state.stop, TreeStop::none) << state.incomplete;
  EXPECT_EQ(paths_of(state), (std::vector<std::string>{".", "a", "a/b", "a/b/c.txt"}));
}
#endif

TEST(TreeState, AReadingStopsAtItsLimitsSayingWhich) {
  IsolatedHome home;
  const fs::path root = home.path();
  for (int i = 0; i < 10; ++i) put(root / ("f" + std::to_string(i)), "0123456789");
  // A file far larger than a reading may take, made in no time: it is never read.
  fs::resize_file(root / "f9", std::uintmax_t{1} << 30);
  struct Case {
    const char* name;
    TreeLimits limits;
    TreeStop stop;
  };
  // The tree has eleven entries, the root and ten files, so limits of 3 and 9 both fall short. The
  // byte limit of 1 MiB is well above the 90 bytes of the nine small files and far below the 1 GiB
  // of f9.
  const Case cases[] = {
      {"entries", {3, std::nullopt}, TreeStop::entries},
      {"entries in one directory, listed", {9, std::nullopt}, TreeStop::entries},
      {"bytes", {std::nullopt, std::uint64_t{1} << 20}, TreeStop::bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeState state = read_tree_state(root, c.limits);
    EXPECT_EQ(state.stop, c.stop) << state.incomplete;
    if (c.limits.max_entries) {
      // A stopped reading still returns entries, but no more than its limit.
      EXPECT_LE(state.entries.size(), *c.limits.max_entries);
    }
  }
  fs::resize_file(root / "f9", 10);
  // Limits are inclusive: eleven entries and 10 * 10 = 100 bytes fit limits of exactly 11 and 100,
  // while 99 bytes is one too few.
  EXPECT_EQ(read_tree_state(root, {11, 100}).stop, TreeStop::none);  // "." and ten files
  EXPECT_EQ(read_tree_state(root, {11, 99}).stop, TreeStop::bytes);
  // A root that cannot be read is reported through `stop`, not by an exception.
  EXPECT_EQ(read_tree_state(root / "missing", {}).stop, TreeStop::unreadable);
}

TEST(TreeState, ChangesAreWhatDiffersBetweenTwoReadings) {
  IsolatedHome home;
  const fs::path root = home.path();
  fs::create_directories(root / "kept" / "dir");
  put(root / "kept" / "same", "same");
  put(root / "edited", "before");
  put(root / "gone", "x");
  put(root / "retyped", "a file");
  put(root / "chmod", "x");
  const TreeState before = read_tree_state(root, {});
  // Six bytes replace six, so the size stays the same and the change must be seen in the content.
  put(root / "edited", "after!");
  fs::remove(root / "gone");
  fs::remove(root / "retyped");
  // The path exists in both readings, so a file that became a directory is one change, not a
  // removal and a creation.
  fs::create_directory(root / "retyped");
  put(root / "new", "");
  // Only the permissions differ here; the content is left alone.
  fs::permissions(root / "chmod", fs::perms::owner_read, fs::perm_options::replace);
  const TreeState after = read_tree_state(root, {});
  std::vector<std::string> seen;
  for (const TreeChange& change : tree_changes(before, after)) {
    // A change without a `before` is a creation and one without an `after` a removal; with both,
    // the entry was altered.
    seen.push_back(change.path + (!change.before ? " created" : !change.after ? " removed" : " changed"));
  }
  const std::vector<std::string> expected = {"chmod changed", "edited changed", "gone removed", "new created",
                                             "retyped changed"};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(tree_changes(after, after).empty());
  // Makes the file writable again before the home goes out of scope, since on Windows a plain
  // DeleteFile refuses a read-only file.
  fs::permissions(root / "chmod", fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace
}  // namespace live
