/*
 * Checks that the home directory, the environment and the working directory of a run are what its
 * command calls for, and returns each difference as a sentence. check_fixtures reads the home into
 * a map from path to content, has expected_home build the map it should equal, and compares the
 * two both ways. What was found also shapes the expectation, since some commands are accepted with
 * or without part of their fixtures. The three-agent registry holds times relative to now, so it
 * is matched against a template.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fake_system.h"
#include "fake_vek.h"

namespace fake {
namespace {

namespace fs = std::filesystem;

/// Every path under `root` with its content ("<dir>" for directories).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // Errors land in `ec` instead of being thrown: a missing root gives an empty map, and a failure
  // midway ends the walk with what was read so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Forward slashes on every system, so that the keys match the literals in expected_home.
    const std::string rel = fs::relative(it->path(), root).generic_string();
    entries[rel] = it->is_directory() ? "<dir>" : slurp(it->path());
  }
  return entries;
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
}

std::optional<std::chrono::sys_seconds> parse_timestamp(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // get_time may take fields with fewer digits, so the length is checked too:
  // "2026-05-10T14:00:00Z" has 20 characters.
  if (in.fail() || text.size() != 20) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(fake::utc_time(&tm)));
}

/// The expected home of the case that runs `args`, besides the settings file.
/// A three-agent registry is taken as found here and checked on its own.
std::map<std::string, std::string> expected_home(const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& found) {
  std::map<std::string, std::string> home{{".claude", "<dir>"}};
  const std::string sub = args.empty() ? "" : args[0];
  const std::string one_agent =
      R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})";
  // Without .kiv this command is expected to find only .claude; with it, the whole chain down to
  // the context file must be there.
  if (sub == "psyche-download" && found.contains(".kiv")) {
    for (const char* dir : {".kiv", ".kiv/psyches", ".kiv/psyches/tracked", ".kiv/psyches/tracked/agents",
                            ".kiv/psyches/tracked/agents/testid"}) {
      home[dir] = "<dir>";
    }
    home[".kiv/psyches/tracked/agents/testid/live_context.md"] = "test context";
  }
  if (sub == "fork" || sub == "pick-spec") home["repo"] = "<dir>";
  if (sub == "pick-spec" && found.contains("repo/.claude")) {
    home["repo/.claude"] = "<dir>";
    auto registry = found.find("repo/.claude/LIVE_AGENT_IDS.json");
    // The template in check_three_agent_registry has 146 bytes, three of them marks; with a
    // 20-byte time for each mark that makes 146 - 3 + 60 = 203. A registry of another length must
    // equal the one-agent text.
    const bool three = registry != found.end() && registry->second.size() == 203;
    home["repo/.claude/LIVE_AGENT_IDS.json"] = three ? registry->second : one_agent;
  }
  if (sub == "pick-spec" && found.contains(".kiv")) {
    for (const char* dir : {".kiv", ".kiv/vekery", ".kiv/vekery/doyle"}) home[dir] = "<dir>";
    home[".kiv/vekery/doyle/ready"] = "";
    home[".kiv/vekery/doyle/info.json"] = fmt::format(
        R"({{"vek_id":"doyle","started":"2026-05-10T14:00:00Z","mode":"test","pid":{},"session_id":"sess-1",)"
        R"("state":"live","parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null}})",
        fake::parent_pid());  // the suite itself started this process
  }
  return home;
}

/// The three-agent registry: fixed text around three timestamps that are
/// 3 hours, 1 day and 5 days before now, all from one clock reading.
void check_three_agent_registry(const std::string& text, std::vector<std::string>& problems) {
  const std::string format =
      R"({"version":2,"ids":[{"id":"deployah","last_active":"@"},{"id":"doyle","last_active":"@"},)"
      R"({"id":"todlando","last_active":"@"}],"last_used":"doyle"})";
  std::vector<std::string> stamps;
  std::size_t t = 0;
  // `f` walks the template and `t` the text: a mark takes 20 bytes, any other character must match
  // one. Text left over at the end goes unnoticed here; the caller's length test rules it out.
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '@') {
      stamps.push_back(text.substr(t, 20));
      t += 20;
    } else if (t >= text.size() || text[t++] != format[f]) {
      problems.push_back(fmt::format("three-agent registry differs from the template near byte {}: {}", t, text));
      return;
    }
  }
  auto deployah = parse_timestamp(stamps[0]), doyle = parse_timestamp(stamps[1]), todlando = parse_timestamp(stamps[2]);
  if (!deployah || !doyle || !todlando) {
    problems.push_back(fmt::format("registry timestamps are not UTC second texts: {}", text));
    return;
  }
  using namespace std::chrono_literals;
  // From one reading, 1 day less 3 hours is 21 h, and 5 days less 3 hours is 117 h, which is 4
  // days and 21 h.
  if (*doyle - *todlando != 21h || *doyle - *deployah != 4 * 24h + 21h) {
    problems.push_back(fmt::format("registry timestamps are not 3 hours, 1 day and 5 days back from one reading: {}",
                                   text));
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The gaps are checked above, so doyle's time alone ties all three to the present. It may lag by
  // up to 60 s, but a time too recent fails.
  const auto age = now - (*doyle + 3h);
  if (age < 0s || age > 60s)
    problems.push_back(fmt::format("doyle's time {} is not 3 hours before now ({})", stamps[1], timestamp(now)));
}

}  // namespace

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> check_fixtures(const Invocation& call) {
  std::vector<std::string> problems;
  const auto expect = [&](bool ok, std::string what) {
    if (!ok) problems.push_back(std::move(what));
  };
  const std::string home = env("HOME");
  // The system's own temporary directory: TMPDIR on POSIX, TMP or TEMP on Windows.
  std::error_code no_temporary_directory;
  fs::path tmp = fs::temp_directory_path(no_temporary_directory).lexically_normal();
  // A temporary directory given as "/tmp/" has an empty last component; dropping it leaves "/tmp",
  // which can equal the parent of HOME.
  if (!tmp.has_filename()) tmp = tmp.parent_path();
  expect(!home.empty() && fs::path(home).parent_path() == tmp,
         fmt::format("HOME {} is not directly under the temporary directory {}", home, tmp.string()));
  expect(env("USERPROFILE") == home, fmt::format("USERPROFILE {} is not HOME {}", env("USERPROFILE"), home));
  // Paths are compared as paths: Windows writes them with either separator.
  expect(fs::path(env("KIV_HOME")) == fs::path(home) / ".kiv",
         fmt::format("KIV_HOME {} is not {}/.kiv", env("KIV_HOME"), home));

  std::string p = call.argv0;
  // The settings text is compared byte for byte, and must name the program with forward slashes
  // even where argv0 has backslashes.
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string settings = fmt::format(R"({{"env":{{"VEK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", p, p);
  std::map<std::string, std::string> found = tree(home);
  // operator[] adds an empty entry when the file is missing, so that case is reported here as
  // empty content. The erase below removes the entry either way, or the last loop would call it
  // unexpected.
  expect(found[".claude/settings.json"] == settings,
         fmt::format("settings.json holds {} instead of {}", found[".claude/settings.json"], settings));
  found.erase(".claude/settings.json");

  const std::string sub = call.args.empty() ? "" : call.args[0];
  const bool in_project = sub == "fork" || sub == "pick-spec";
  const fs::path cwd = fs::current_path();
  // The project directory, or else the home itself: never the suite's own.
  const fs::path want_cwd = in_project ? fs::path(home) / "repo" : fs::path(home);
  expect(cwd == want_cwd, fmt::format("working directory {} is not {}", cwd.string(), want_cwd.string()));

  const auto expected = expected_home(call.args, found);
  for (const auto& [path, content] : expected) {
    auto it = found.find(path);
    if (it == found.end()) {
      problems.push_back(fmt::format("{} is missing from the home", path));
    } else if (it->second != content) {
      problems.push_back(fmt::format("{} holds {} instead of {}", path, it->second, content));
    }
  }
  for (const auto& [path, content] : found) {
    expect(expected.contains(path), fmt::format("{} should not be in the home", path));
  }
  auto registry = found.find("repo/.claude/LIVE_AGENT_IDS.json");
  // expected_home copied a registry of this length from what was found, so the comparison above
  // could not fail on it; this is its real check.
  if (registry != found.end() && registry->second.size() == 203) check_three_agent_registry(registry->second, problems);
  return problems;
}

}  // namespace fake
