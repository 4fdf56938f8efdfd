// remove_tree and the descriptor-relative writes: what goes, what stays,
// and what they must never follow.
#include "system/files.h"
#include "system/replace_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "live/home.h"
#include "system/posix/files.h"
#include "system/posix/tree_removal.h"
#include "system/process.h"
#include "system/tree_removal.h"
#include "system/unique_fd.h"

namespace live {
namespace {

namespace fs = std::filesystem;

/// The user a root test run drops to, so that permissions bind.
constexpr uid_t kNobody = 65534;

// Gives the path and the system's message in the form that the expected failures below are written
// in.
std::string describe(const std::optional<RemoveFailure>& failure) {
  return failure ? failure->path.string() + ": " + failure->error.message() : "nothing";
}

// Looks at the entry itself without following a link, so a dangling link counts as present. An
// error other than "not found" also counts as present, so a path that cannot be examined does not
// pass for a removed one.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

/// `depth` directories named "d", each inside the last, made by descriptor:
/// their path soon outgrows PATH_MAX.
void make_deep_tree(const fs::path& top, int depth) {
  fs::create_directory(top);
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each step works relative to the directory just made and then lets go of its parent, so the
  // depth costs neither long paths nor many open descriptors.
  for (int i = 0; i < depth && dir.valid(); ++i) {
    if (::mkdirat(dir.get(), "d", 0755) != 0) break;
    dir = UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir.valid()) throw std::system_error(errno, std::system_category(), "cannot make " + top.string());
  // At a depth of 10,000 the real path has over 20,000 bytes, more than a system call takes, so
  // the leaf is written through the descriptor's short name in /proc.
  write_file("/proc/self/fd/" + std::to_string(dir.get()) + "/leaf", "at the bottom");
}

/// Thousands of files and directories side by side, with names long enough
/// that one directory takes many reads to list.
void make_wide_tree(const fs::path& top) {
  fs::create_directory(top);
  const std::string padding(60, 'w');
  // The names are 61 to 64 bytes long: 60 of padding and the number.
  for (int i = 0; i < 10000; ++i) write_file(top / (padding + std::to_string(i)), "");
  for (int i = 0; i < 200; ++i) fs::create_directories(top / ("dir" + std::to_string(i)) / "below");
}

/// Lowers the soft limit on open descriptors for as long as it lives.
class DescriptorLimit {
 public:
  // Keeps the old limits for the destructor. A constructor that throws leaves nothing to restore,
  // as the limit is unchanged then.
  explicit DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::system_error(errno, std::system_category(), "getrlimit");
    // Starts from the saved values so that the hard limit stays as it was; without that, an
    // ordinary user could not raise the soft limit again.
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::system_error(errno, std::system_category(), "setrlimit");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would put the saved limit back a second time, perhaps while the other object still
  // relies on the lowered one.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(RemoveTree, LargeTreesGoWithFewDescriptors) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"10,000 deep", [](const fs::path& top) { make_deep_tree(top, 10000); }},
      {"10,000 wide", make_wide_tree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome scratch;
    const fs::path top = scratch.path() / "tree";
    c.make(top);
    write_file(scratch.path() / "beside", "kept");
    // Declared outside the block so that the result outlives the lowered limit, and the checks
    // below run with the usual number of descriptors.
    std::optional<RemoveFailure> failure;
    {
      // Set only after the tree is made. A removal that kept one descriptor open for each level
      // would run out long before level 10,000.
      DescriptorLimit limit(64);
      failure = remove_tree(top);
    }
    EXPECT_FALSE(failure) << describe(failure);
    EXPECT_FALSE(present(top));
    EXPECT_EQ(read_file(scratch.path() / "beside"), "kept");
  }
}

// Covers links to a file, to directories and to nothing, a hard link, and a link given as the
// tree's own root. In each case the name has to go while what it points to keeps its content and
// mode.
TEST(RemoveTree, LinksGoAndTheirTargetsStay) {
  IsolatedHome outside;
  write_file(outside.path() / "file", "outside");
  fs::create_directory(outside.path() / "dir");
  write_file(outside.path() / "dir/inner", "inner");
  // Locked, so that an unlock through the link would show in its mode.
  fs::create_directory(outside.path() / "locked");
  ::chmod((outside.path() / "locked").c_str(), 0500);

  IsolatedHome scratch;
  const fs::path top = scratch.path() / "tree";
  fs::create_directories(top / "sub");
  fs::create_symlink(outside.path() / "file", top / "to-file");
  fs::create_symlink(outside.path() / "dir", top / "sub/to-dir");
  fs::create_symlink(outside.path() / "locked", top / "sub/to-locked");
  fs::create_symlink(outside.path() / "missing", top / "dangling");
  // Raises the file's link count to 2; the count of 1 checked below shows that just this name was
  // removed.
  fs::create_hard_link(outside.path() / "file", top / "hard");
  fs::create_directory_symlink(outside.path() / "dir", scratch.path() / "top-is-a-link");

  for (const fs::path& path : {top, scratch.path() / "top-is-a-link"}) {
    SCOPED_TRACE(path);
    const std::optional<RemoveFailure> failure = remove_tree(path);
    EXPECT_FALSE(failure) << describe(failure);
    EXPECT_FALSE(present(path));
  }
  EXPECT_EQ(read_file(outside.path() / "file"), "outside");
  EXPECT_EQ(fs::hard_link_count(outside.path() / "file"), 1u);
  EXPECT_EQ(read_file(outside.path() / "dir/inner"), "inner");
  struct stat st {};
  ASSERT_EQ(::stat((outside.path() / "locked").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare with the 0500 set above.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  ::chmod((outside.path() / "locked").c_str(), 0700);
}

// Run as root, the removal happens in a child that drops to another user,
// since root's rights would make every lock moot.
TEST(RemoveTree, LockedDirectoriesAreUnlockedOthersAreReported) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;               // to make a directory the remover may not change
    std::string expected_failure;  // relative to the shown name; empty: none
  };
  const Case cases[] = {
      {"only locked directories", false, ""},
      {"with another user's directory", true, "shown/foreign/file: Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    IsolatedHome scratch;
    const fs::path top = scratch.path() / "tree";
    // Each directory lacks some of the rights needed to list it, enter it or remove entries from
    // it, and each holds a directory with a file, so removal has to get past the lock to reach
    // them.
    for (const char* dir : {"none/below", "search-only/below", "write-only/below", "read-search/below"}) {
      fs::create_directories(top / dir);
      write_file(top / dir / "file", "");
    }
    if (c.needs_root) {
      fs::create_directory(top / "foreign");
      write_file(top / "foreign/file", "");
    }
    if (root) {
      // Gives the tree to the user the child becomes, since only an owner or root may change a
      // mode. "foreign" is left to root, so the child can neither unlock it nor remove its file.
      for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
        if (!entry.path().string().starts_with((top / "foreign").string()))
          ::lchown(entry.path().c_str(), kNobody, kNobody);
      }
      ::chown(scratch.path().c_str(), kNobody, kNobody);
    }
    // The order matters: "none/below" has to be locked before "none", because with mode 0 on the
    // parent an ordinary user could no longer reach the child.
    const std::pair<const char*, mode_t> locks[] = {
        {"none/below", 0}, {"none", 0}, {"search-only", 0100}, {"write-only", 0200}, {"read-search", 0500}};
    for (const auto& [dir, mode] : locks) ::chmod((top / dir).c_str(), mode);

    // The child process keeps the change of user away from the other tests. The group is dropped
    // before the user, as the right to change it goes with root. Exit code 0 means that the
    // expected failure, or none, was reported, 1 that something else was, and 2 that the user
    // could not be changed. The message goes to stderr to explain a mismatch.
    EXPECT_EXIT(
        {
          if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) std::_Exit(2);
          UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const std::optional<RemoveFailure> failure = remove_tree_at(parent.get(), "tree", "shown");
          const std::string got = failure ? describe(failure) : "";
          std::fprintf(stderr, "failure: %s\n", got.c_str());
          std::_Exit(got == c.expected_failure ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(present(top), c.needs_root);
    if (c.needs_root) {
      EXPECT_TRUE(present(top / "foreign/file"));
      // One failure must not stop the rest: only "foreign" may be left in the tree.
      EXPECT_EQ(std::distance(fs::directory_iterator(top), fs::directory_iterator()), 1)
          << "what it could remove stayed";
    }
  }
}

// A missing path is no failure, even when its parent is missing too, since the wanted state is
// already there. A plain file is removed like a tree, and a trailing slash does not change the
// outcome.
TEST(RemoveTree, WhatIsMissingOrNotADirectory) {
  IsolatedHome scratch;
  write_file(scratch.path() / "file", "");
  fs::create_directories(scratch.path() / "slashed/below");
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"missing", scratch.path() / "missing"},
      {"below a missing directory", scratch.path() / "missing/below"},
      {"a file", scratch.path() / "file"},
      {"a trailing slash", scratch.path() / "slashed/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RemoveFailure> failure = remove_tree(c.path);
    EXPECT_FALSE(failure) << describe(failure);
    EXPECT_FALSE(present(c.path));
  }
}

// A set of files is replaced whole or not at all: a file that cannot be
// replaced (here a directory where a file goes) leaves the others as they
// were, and no temporary file beside them.
TEST(ReplaceFiles, AllOrNone) {
  IsolatedHome home;
  const fs::path first = home.path() / "first";
  const fs::path second = home.path() / "second";
  write_file(first, "old\n");
  fs::create_directory(second);
  const std::string one = "new\n";
  // The entry that cannot be replaced stands in the middle, so the test covers both a file handled
  // before the failure and one that would come after it.
  const FileReplacement files[] = {{first, one}, {second, one}, {home.path() / "third", one}};
  EXPECT_THROW(replace_files(files), std::system_error);
  EXPECT_EQ(read_file(first), "old\n");
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_FALSE(present(home.path() / "third"));
  // Just "first" and "second" remain; a forgotten temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);

  // With the obstacle gone, the same set goes through, which ties the failure above to the
  // directory alone.
  fs::remove(second);
  replace_files(files);
  for (const auto& file : files) EXPECT_EQ(read_file(file.path), one) << file.path;
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 3);
}

TEST(WriteNewFileAt, WritesOnlyWhereNothingIs) {
  IsolatedHome outside;
  write_file(outside.path() / "target", "outside");
  IsolatedHome scratch;
  write_file(scratch.path() / "existing", "old");
  fs::create_symlink(outside.path() / "target", scratch.path() / "link");
  // A plain create would follow this link and make the missing target outside the directory, so it
  // has to be refused like an existing file.
  fs::create_symlink(outside.path() / "missing", scratch.path() / "dangling");
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());

  write_new_file_at(dir.get(), "new", "bytes", scratch.path() / "new");
  EXPECT_EQ(read_file(scratch.path() / "new"), "bytes");
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      // The last argument only names the file in the error message, which is why it can differ
      // from the real path.
      write_new_file_at(dir.get(), name, "planted", "shown/" + std::string(name));
      ADD_FAILURE() << "written over an existing entry";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot create shown/" + std::string(name) + ": File exists");
    }
  }
  EXPECT_EQ(read_file(scratch.path() / "existing"), "old");
  EXPECT_EQ(read_file(outside.path() / "target"), "outside");
  EXPECT_FALSE(present(outside.path() / "missing"));
}

}  // namespace
}  // namespace live
