#include "live/home.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "live/build_config.h"
#include "live/process.h"
#include "live/text.h"

namespace live {
namespace {

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::system_category(), fmt::format("{} {}", what, path.string()));
}

}  // namespace

std::string tool_binary_from(std::optional<std::string_view> vek_binary) {
  if (vek_binary && is_valid_utf8(*vek_binary)) return std::string(*vek_binary);
  return std::string(build_config::kDefaultToolPath);
}

std::string tool_binary() {
  // getenv is safe here: the suite never changes its own environment.
  const char* value = std::getenv("VEK_BINARY");
  return tool_binary_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string settings_text(std::string_view tool) {
  std::string p(tool);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format(R"({{"env":{{"VEK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", p, p);
}

IsolatedHome::IsolatedHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vek-live-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("cannot create a home directory like", pattern);
  path_ = pattern;
}

IsolatedHome::IsolatedHome(IsolatedHome&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

IsolatedHome::~IsolatedHome() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

IsolatedHome make_home() {
  IsolatedHome home;
  std::filesystem::create_directories(home.path() / ".claude");
  write_file(home.path() / ".claude" / "settings.json", settings_text(tool_binary()));
  return home;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw_errno("cannot create", path);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.get()) != 0) {
    static_cast<void>(fd.release());
    throw_errno("cannot write", path);
  }
  static_cast<void>(fd.release());
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_errno("cannot open", path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read", path);
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace live
