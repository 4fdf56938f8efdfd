// See fake_vek.h. Faults are named in FAKE_VEK_FAULT; fixture differences
// are appended to the file FAKE_VEK_LOG and end the run with exit code 99.
#include "fake_vek.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_system.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using fake::env;
using fake::slurp;

// Filled in by main before the fixture checks and read through fault() from then on. The child
// roles return from main before that, so they must not rely on it.
fake::Invocation call;

// Compares the whole name, so one run has at most one fault, and an empty FAKE_VEK_FAULT matches
// none of the names asked for.
bool fault(std::string_view name) { return call.fault == name; }

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

/// Ends the run with `code`, or with the fault's version of it.
int finish(int code) {
  // What a snapshot alone catches: a line more on standard error, one that
  // carries a secret, or one that differs on every run.
  if (fault("extra-stderr-line")) err("warning: the agent cache is stale\n");
  if (fault("secret-on-stderr")) err("debug: token=ghp_0123456789abcdef\n");
  if (fault("random-on-stderr")) {
    // The clock too: some systems' random_device repeats itself.
    err(fmt::format("request {}-{}\n", std::random_device()(),
                    std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  // What only the home's changes show: a stray file, a mode changed, a file
  // named by chance.
  const fs::path home = env("HOME");
  if (fault("stray-file")) std::ofstream(home / "vek.log", std::ios::binary) << "ran\n";
  if (fault("mode-change")) {
    std::error_code ignored;
    fs::permissions(home / ".claude" / "settings.json", fs::perms::owner_read, fs::perm_options::replace, ignored);
  }
  if (fault("file-named-by-chance")) {
    std::ofstream(home / fmt::format("cache-{}-{}", std::random_device()(),
                                     std::chrono::steady_clock::now().time_since_epoch().count()))
        << "cached\n";
  }
  if (fault("suite-pid-once")) {
    // The suite's pid on the first run, the same number on every later one:
    // an ordinary number that once equalled the pid.
    const fs::path kept = env("FAKE_VEK_STATE");
    if (!fs::exists(kept)) std::ofstream(kept) << fake::parent_pid();
    err("entries: " + slurp(kept) + "\n");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (fault("killed")) fake::end_abruptly();
  return fault("exit-off-by-one") ? code + 1 : code;
}

// stoi stops at the newline after the number but throws on empty text, which is what slurp gives
// for an unreadable file, so the file must exist. The fault table passes the real golden directory
// even when the suite reads an edited copy, so these codes stay right.
int golden_exit(std::string_view name) {
  return std::stoi(slurp(fs::path(call.golden_dir) / fmt::format("{}.exitcode", name)));
}

/// A marker, as the fault would have it.
std::string marker(std::string text) {
  // Lowers the whole text, including an id that is part of it: "NO-CONTEXT:testid" becomes
  // "no-context:testid".
  if (fault("lower-case-markers")) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (fault("marker-in-longer-line")) text = "vek: note: " + text + " (see vek live --help)";
  return text + "\n";
}

// Each fault replaces the normal output and returns, so an answer is written in exactly one form.
// The fault table rebuilds these bytes for its expected messages; a change here needs the same
// change there.
void print_json(const ordered_json& answer) {
  const std::string doc = answer.dump();
  if (fault("json-bom")) return out("\xEF\xBB\xBF" + doc + "\n");
  if (fault("json-two-documents")) return out(doc + "\n" + doc + "\n");
  if (fault("json-log-line")) return out(doc + "\nINFO pick-spec done\n");
  if (fault("json-empty")) return;
  // The length is given because the literal begins with a NUL, at which a plain C string would
  // end. It counts 1 + 7 + 1 + 3 + 1 = 13 bytes.
  if (fault("json-nul-then-garbage")) return out(doc + std::string("\0GARBAGE\n{{{\n", 13));
  // A bogus member first: a reader that keeps the last one sees the real answer.
  if (fault("json-member-twice")) return out(R"({"kind":"bogus",)" + doc.substr(1) + "\n");
  // Only whitespace is added around the document, so it still parses as the same JSON value, and
  // the fault table expects the cases to pass.
  if (fault("trailing-line-ends")) return out("\n\n" + doc + "\r\n\r\n\n");
  out(doc + "\n");
}

ordered_json option(std::string label, std::string description) {
  return {{"label", std::move(label)}, {"description", std::move(description)}};
}

int pick_spec() {
  if (fault("pick-fails-with-stderr")) {
    err("pick-spec: registry locked\n");
    return finish(1);
  }
  if (call.args.size() >= 3 && call.args[1] == "--resolve") {
    ordered_json answer = {{"kind", fault("resolve-kind-error") ? "error" : "resolve"}, {"id", call.args[2]}};
    if (fault("error-null")) answer["error"] = nullptr;
    else if (fault("error-false")) answer["error"] = false;
    else if (fault("error-5")) answer["error"] = 5;
    else if (fault("error-empty")) answer["error"] = "";
    else if (!fault("error-absent")) answer["error"] = "invalid id";
    print_json(answer);
    return finish(0);
  }
  const fs::path registry = ".claude/LIVE_AGENT_IDS.json";
  ordered_json answer;
  if (!fs::exists(registry) && fault("zero-agents-auto")) {
    answer = {{"kind", "auto"}, {"id", "doyle"}};
  } else if (!fs::exists(registry)) {
    ordered_json starters =
        ordered_json::array({option("repo-bug-handler", "fix bugs"), option("feature-builder", "build"),
                             option("code-reviewer", "review")});
    if (fault("four-starters")) starters.push_back(option("doc-writer", "write"));
    answer = {{"kind", "prompt-new"}, {"options", fault("options-object") ? ordered_json{{"a", 1}} : starters}};
  } else {
    const auto doc = nlohmann::json::parse(slurp(registry));
    const auto& ids = doc["ids"];
    if (ids.size() == 1 && fs::exists(fs::path(env("KIV_HOME")) / "vekery/doyle/ready")) {
      std::string label = fault("fork-lower-case") ? "fork doyle" : "Fork doyle";
      std::string description = fault("lone-live-paren")     ? "live ("
                                : fault("description-space") ? " live (pid 1)"
                                                             : "live (pid 1, since 2026-05-10T14:00:00Z)";
      ordered_json options = ordered_json::array({option(label, description)});
      if (fault("two-all-live-options")) options.push_back(option(label, description));
      answer = {{"kind", "all-live"}, {"options", options}};
      if (fault("body-addendum-null")) answer["body_addendum"] = nullptr;
    } else if (ids.size() == 1) {
      answer = {{"kind", fault("kind-array") ? ordered_json::array({"auto"}) : ordered_json("auto")}, {"id", "doyle"}};
    } else {
      // The registry lists deployah, doyle, todlando; by recency doyle comes first.
      std::vector<std::string> order = {"doyle", "todlando", "deployah"};
      if (fault("registry-order") || fault("sorted-by-id")) order = {"deployah", "doyle", "todlando"};
      const std::map<std::string, std::string> age = {
          {"doyle", "3 hours ago"}, {"todlando", "1 day ago"}, {"deployah", "5 days ago"}};
      ordered_json options = ordered_json::array();
      for (const auto& id : order) {
        std::string description = "last active " + age.at(id);
        if (fault("ago-period")) description += ".";
        if (fault("ago-capital")) description.replace(description.size() - 3, 1, "A");
        options.push_back(option(fault("fork-labels") ? "Fork " + id : id, description));
      }
      answer = {{"kind", "pick"}, {"options", options}};
    }
  }
  if (fault("extra-members")) answer["note"] = "extra";
  print_json(answer);
  return finish(0);
}

int dispatch() {
  const std::string sub = call.args.empty() ? "" : call.args[0];
  const std::string arg1 = call.args.size() > 1 ? call.args[1] : "";
  const std::string hint = "No online live agents. Pass --all to include offline.";
  if (sub == "list") {
    out(slurp(fs::path(call.golden_dir) / "list_empty.stdout"));
    if (fault("random-on-stdout")) {
      out(fmt::format("request {}-{}\n", std::random_device()(),
                      std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    if (fault("extra-line-end")) out("\n");
    if (fault("hint-on-stdout")) out(hint + "\n");
    else err(marker(hint));
    return finish(golden_exit("list_empty"));
  }
  if (sub == "list-psyches") {
    if (fault("a-million-lines")) {
      std::string lines;
      for (int i = 0; i < 1'000'000; ++i) lines += "y\n";
      out(lines);
    } else if (fault("a-long-line")) {
      out(std::string(5'000'000, 'a') + "\n");
    } else if (fault("long-lines")) {
      const std::string line = std::string(16'000, 'z') + "\n";
      for (int i = 0; i < 1'000; ++i) out(line);
    } else {
      out("stdout is not examined\n");
    }
    err(marker("No psyche agents."));
    return finish(golden_exit("list_psyches_empty"));
  }
  if (sub == "pulse-wait") {
    err(marker("Minimum pulse period is 60 seconds"));
    return finish(golden_exit("pulse_wait_too_short"));
  }
  if (sub == "psyche-download") {
    const fs::path context = fs::path(env("KIV_HOME")) / "psyches/tracked/agents" / arg1 / "live_context.md";
    if (fs::exists(context) && fault("context-huge-number")) {
      out("[\"test context\",1e400]\n");
      return finish(golden_exit("psyche_download_exists"));
    }
    if (fs::exists(context)) {
      (fault("context-on-stderr") ? err : out)(slurp(context) + (fault("trailing-line-ends") ? "\n" : ""));
      // What only the home's changes show: a read that deletes what it read.
      if (fault("delete-on-read")) fs::remove(context);
      return finish(golden_exit("psyche_download_exists"));
    }
    err(marker((fault("swapped-forms") ? "NO_CONTEXT:" : "NO-CONTEXT:") + arg1));
    return finish(golden_exit("psyche_download_none"));
  }
  if (sub == "clear-psyche") {
    if (fault("noise-on-unexamined-streams")) {
      out("cleared nothing\n");
      err("warning: no psyche testid\n");
    }
    return finish(golden_exit("clear_psyche_none"));
  }
  if (sub == "fork") {
    if (fault("noise-on-unexamined-streams")) out("fork: nothing forked\n");
    if (arg1.find('/') != std::string::npos && !fault("no-invalid-src")) {
      err(marker("INVALID_SRC:" + arg1));
    } else {
      err(marker((fault("swapped-forms") ? "NO-CONTEXT:" : "NO_CONTEXT:") + arg1));
    }
    // A refusal that leaves a half-made agent behind.
    if (fault("write-on-refusal") && call.args.size() > 2) {
      const fs::path agent = fs::path(env("KIV_HOME")) / "psyches/tracked/agents" / call.args[2];
      fs::create_directories(agent);
      std::ofstream(agent / "live_context.md", std::ios::binary) << "half";
    }
    return finish(1);
  }
  if (sub == "pick-spec") return pick_spec();
  if (fault("usage-without-argument")) err("error: unrecognized subcommand\n\nUsage: vek live <COMMAND>\n");
  else if (fault("usage-unrecognized-only")) err("error: unrecognized subcommand '" + sub + "'\n");
  else if (fault("usage-capital-only")) err("error: no such command '" + sub + "'\n\nUsage: vek live <COMMAND>\n");
  else if (fault("usage-lower-case")) err("error: no such command: '" + sub + "'\n\nusage: vek live <command>\n");
  else err("error: unrecognized subcommand '" + sub + "'\n\nUsage: vek live <COMMAND>\n");
  return finish(2);
}

}  // namespace

/// `size` bytes of `byte` written to `stream` in blocks; false once a write fails.
bool write_bytes(std::FILE* stream, char byte, std::size_t size) {
  // For 20,000,000 bytes the loop writes 305 full blocks of 65,536 and a last one of 11,520. The
  // block is made once, so memory use does not grow with size.
  const std::string block(64 * 1024, byte);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    if (std::fwrite(block.data(), 1, n, stream) != n) return false;
    left -= n;
  }
  // Bytes may still sit in the stream's buffer, so a failed write can show only at this flush.
  return std::fflush(stream) == 0;
}

/// Notes `pid` in the file FAKE_PIDS, one per line.
void note(unsigned long pid) { std::ofstream(env("FAKE_PIDS"), std::ios::app) << pid << "\n"; }

/// How many pids FAKE_PIDS holds.
std::size_t noted() {
  // Every process of a tree appends to the same file, so its line count is how they learn of each
  // other. A file that does not exist yet counts as 0.
  std::ifstream pids(env("FAKE_PIDS"));
  std::size_t lines = 0;
  for (std::string line; std::getline(pids, line);) ++lines;
  return lines;
}

/// Faults of the process rather than of what it writes: the exit code when
/// the fault ends the run, nullopt when the run goes on as usual. Every
/// process started is noted in the file FAKE_PIDS.
std::optional<int> misbehave() {
  // A child that could not be started fails the run: the row would test nothing.
  const auto start_child = [&](bool keep_out, bool keep_err) {
    const unsigned long pid = fake::start_sleeper(call.argv0, keep_out, keep_err);
    if (pid == 0) {
      err("fake vek: cannot start a child: " + fake::why_not_started() + "\n");
      std::exit(9);
    }
    note(pid);
  };
  constexpr std::size_t kForever = SIZE_MAX;
  if (fault("hang") || fault("half-a-line-then-hang") || fault("hang-through-interrupts") || fault("hang-with-child")) {
    if (fault("half-a-line-then-hang")) err("half a line\n");
    if (fault("hang-through-interrupts")) fake::ignore_interrupts();
    if (fault("hang-with-child")) start_child(false, false);
    std::fflush(stderr);
    note(fake::current_pid());
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  // Trees: a chain of 100 processes, each the parent of the next, and
  // processes that keep starting copies of themselves (up to 300 in all).
  if (fault("chain") || fault("copies")) {
    const unsigned long pid = fake::start_sleeper(call.argv0, false, false, fault("chain") ? "__chain:99" : "__copies");
    if (pid == 0) return 9;
    note(pid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (noted() < (fault("chain") ? 100u : 50u) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  if (fault("child-holds-both")) start_child(true, true);
  if (fault("child-holds-stderr")) start_child(false, true);
  if (fault("child-streams-closed")) start_child(false, false);
  if (fault("crash")) fake::crash();
  // 150 levels of "deep/": past Windows' MAX_PATH of 260 characters.
  if (fault("deep-read-only-home") && !fake::make_deep_tree(env("HOME"), "deep", 150)) return 9;
  if (fault("flood-stdout")) return write_bytes(stdout, 'y', kForever) ? 0 : 1;
  if (fault("flood-stderr-with-child")) {
    start_child(false, false);
    return write_bytes(stderr, 'y', kForever) ? 0 : 1;
  }
  if (fault("stderr-20MB")) return write_bytes(stderr, 'x', 20'000'000) ? 0 : 1;
  if (fault("stdout-3MB")) return write_bytes(stdout, '\0', 3'000'000) ? 0 : 1;
  // Stand-ins for true and echo, which Windows does not have.
  if (fault("silent")) return 0;
  if (fault("echo")) {
    std::string line = "live";
    for (const std::string& arg : call.args) line += " " + arg;
    out(line + "\n");
    return 0;
  }
  return std::nullopt;
}

// Child roles are recognised first. They inherit FAKE_VEK_FAULT, so a child that went past these
// checks would carry out the fault again instead of its role. Otherwise the order is: fill in the
// call, check the fixtures, run a process fault, then answer the subcommand.
int main(int argc, char** argv) {
  fake::use_binary_streams();
  if (argc == 3 && std::string_view(argv[2]) == "__sleep") {  // a child the fake started
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (argc == 3 && std::string_view(argv[2]).starts_with("__chain:")) {  // a link of a chain: starts the next
    // Skips the 8 characters of "__chain:", so "__chain:99" gives 99.
    const int left = std::atoi(argv[2] + 8);
    if (left > 0) {
      if (const unsigned long next = fake::start_sleeper(argv[0], false, false, fmt::format("__chain:{}", left - 1))) {
        note(next);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  if (argc == 3 && std::string_view(argv[2]) == "__copies") {  // starts copies of itself, up to 300 in all
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      // Copies run this loop too, so the number grows faster with each one. The shared file, not a
      // counter of its own, tells a copy when to stop starting more.
      if (noted() < 300) {
        if (const unsigned long copy = fake::start_sleeper(argv[0], false, false, "__copies")) note(copy);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  call.argv0 = argv[0];
  // Starts after the program and "live", so args[0] is the subcommand.
  for (int i = 2; i < argc; ++i) call.args.emplace_back(argv[i]);
  call.fault = env("FAKE_VEK_FAULT");
  call.golden_dir = env("FAKE_VEK_GOLDEN_DIR");
  if (argc < 2 || std::string_view(argv[1]) != "live") {
    err("fake vek: the first argument must be 'live'\n");
    return 98;
  }
  // Checked before any fault acts, so a wrongly prepared case ends with 99 and cannot be mistaken
  // for the fault's own effect.
  const auto problems = fake::check_fixtures(call);
  if (!problems.empty()) {
    std::ofstream log(env("FAKE_VEK_LOG"), std::ios::app);
    for (const auto& p : problems) {
      log << fmt::format("FIXTURE live {}: {}\n", call.args.empty() ? "" : call.args[0], p);
      err(fmt::format("FIXTURE: {}\n", p));
    }
    return 99;
  }
  if (const auto code = misbehave()) return *code;
  return dispatch();
}
