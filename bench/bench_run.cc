// What a golden case costs: capturing a child's two streams, starting a
// child while the suite holds much memory, and the whole suite against the
// same commands run bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "live/agents.h"
#include "live/home.h"
#include "live/json.h"
#include "live/text.h"
#include "live/vek.h"
#include "memory.h"
#include "pattern.h"
#include "suite/snapshot.h"
#include "system/files.h"
#include "system/home_dir.h"
#include "system/process.h"
#include "system/tree_removal.h"
#include "system/unique_fd.h"
#include "system/utf8.h"

namespace {

namespace fs = std::filesystem;

void BM_Capture(benchmark::State& state) {
  const long mib = state.range(0);
  double worst_peak_per_byte = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const std::size_t base = bench::current_rss();
    live::ProcessResult r = live::run_process({CAPTURE_WRITER, {std::to_string(mib)}, {}, std::nullopt});
    const std::size_t peak = bench::peak_rss();
    state.PauseTiming();
    if (r.status.code != 0 || !bench::is_stream(r.out.view(), mib, bench::kStdoutSeed) ||
        !bench::is_stream(r.err.view(), mib, bench::kStderrSeed)) {
      state.SkipWithError("captured bytes differ from what the writer wrote");
      break;
    }
    const double captured = 2.0 * static_cast<double>(mib << 20);
    worst_peak_per_byte = std::max(worst_peak_per_byte, static_cast<double>(peak - base) / captured);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 2 * (mib << 20));
  state.counters["peak_bytes_per_captured_byte"] = worst_peak_per_byte;
}
BENCHMARK(BM_Capture)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading a captured stream as text and searching it for a marker, on the
// 256 MiB stream of the capture benchmarks: both should run at memory speed.
void BM_ReadCapturedText(benchmark::State& state) {
  std::string stream;
  const std::string block = bench::block(bench::kStderrSeed);
  for (int i = 0; i < 256 * 16; ++i) stream += block;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(live::is_valid_utf8(stream));
    } else {
      benchmark::DoNotOptimize(live::contains(stream, "No psyche agents."));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(stream.size()));
  state.SetLabel(state.range(0) == 0 ? "validate UTF-8" : "find a marker");
}
BENCHMARK(BM_ReadCapturedText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Millions of two-byte lines against a snapshot of "..." and one line that
// is not there (argument 0), and that output made into a snapshot (1), as an
// update does: both should be linear in the output, bytes and lines alike.
void BM_SnapshotOfShortLines(benchmark::State& state) {
  const long lines = 5'000'000;
  std::string out;
  for (long i = 0; i < lines; ++i) out += "y\n";
  live::SnapshotRun run;
  run.command = "[TOOL] live list-psyches";
  run.out = out;
  run.redactions = {{"/tmp/vek-live-AbCdEf", "[HOME]"}, {"/work/project", "[CWD]"}, {"/usr/bin/vek", "[TOOL]"}};
  const std::string snapshot = "command: x\nexit code: 0\n--- stdout\n  ...\n  nope\n--- stderr\n";
  bench::reset_peak_rss();
  const std::size_t base = bench::current_rss();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(live::compare_snapshot(snapshot, run).matches);
    } else {
      benchmark::DoNotOptimize(live::compare_snapshot(snapshot, run, true).updated.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["peak_bytes_per_output_byte"] =
      static_cast<double>(bench::peak_rss() - base) / static_cast<double>(out.size());
  state.SetLabel(state.range(0) == 0 ? "compare" : "update");
}
BENCHMARK(BM_SnapshotOfShortLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Spawn(benchmark::State& state) {
  bench::HeldMemory held(static_cast<std::size_t>(state.range(0)) << 20);
  std::optional<fs::path> dir;
  if (state.range(1) != 0) dir = fs::temp_directory_path();
  for (auto _ : state) {
    live::ProcessResult r = live::run_process({"/bin/true", {}, {}, dir});
    benchmark::DoNotOptimize(r.status);
  }
}
BENCHMARK(BM_Spawn)
    ->ArgNames({"held_mib", "cwd"})
    ->ArgsProduct({{0, 256, 1024, 4096}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What a user's run of one case costs around a large capture: the suite
// process, its home, the run, the checks, its snapshot (second argument 1:
// required; 0: off) and the report, against a stand-in vek that writes N MiB
// on each stream and then ends as the case expects.
void BM_CasePath(benchmark::State& state) {
  const std::string mib = std::to_string(state.range(0));
  const std::string snapshots = state.range(1) ? "require" : "off";
  for (auto _ : state) {
    live::ProcessResult r =
        live::run_process({BENCH_GOLDEN_LIVE,
                           {"--gtest_filter=live.golden_list_psyches_empty", "--timeout=0"},
                           {{"VEK_BINARY", CAPTURE_WRITER}, {"CAPTURE_MIB", mib}, {"LIVE_SNAPSHOTS", snapshots}},
                           std::nullopt});
    if (r.status.code != 0) {
      state.SkipWithError("the case failed against the stand-in writer");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * (state.range(0) << 20));
}
BENCHMARK(BM_CasePath)
    ->ArgNames({"mib", "snapshot"})
    ->ArgsProduct({{16, 256}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the suite's time goes beside the tool's own runs: starting the suite
// process, and each case's home (created with its settings file, removed).
void BM_SuiteStart(benchmark::State& state) {
  for (auto _ : state) {
    live::ProcessResult r = live::run_process({GOLDEN_LIVE, {"--gtest_list_tests"}, {}, std::nullopt});
    benchmark::DoNotOptimize(r.status);
  }
}
BENCHMARK(BM_SuiteStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arg 0: a home as make_home() leaves it; 1: with a project directory whose
// `.claude` holds a file, as the fork and pick-spec cases leave theirs. Each
// directory costs a block to free when it goes, which some file systems
// (ext4 mounted with `discard`) hand to the disk before rmdir returns.
void BM_HomeLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    live::IsolatedHome home = live::make_home();
    if (state.range(0) != 0) {
      fs::create_directories(home.path() / "repo/.claude");
      live::write_file(home.path() / "repo/.claude/LIVE_AGENT_IDS.json", "{}");
    }
    benchmark::DoNotOptimize(home.path());
  }
  state.SetLabel(state.range(0) == 0 ? "home/.claude" : "home/.claude, home/repo/.claude");
}
BENCHMARK(BM_HomeLifecycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// `depth` directories, each inside the last, made by descriptor since
/// their path outgrows PATH_MAX; false if the system refused one.
bool make_deep_tree(const fs::path& top, long depth) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  live::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (long i = 0; i < depth && dir.valid(); ++i) {
    if (::mkdirat(dir.get(), "d", 0755) != 0) return false;
    dir = live::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return dir.valid();
}

// Removing a home a tool filled with nested directories: it should take time
// in proportion to the directories, whatever their depth.
void BM_RemoveDeepTree(benchmark::State& state) {
  const live::IsolatedHome scratch;
  const fs::path top = scratch.path() / "tree";
  for (auto _ : state) {
    state.PauseTiming();
    if (!make_deep_tree(top, state.range(0))) {
      state.SkipWithError("cannot make the tree");
      break;
    }
    state.ResumeTiming();
    if (live::remove_tree(top)) {
      state.SkipWithError("the tree was not removed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RemoveDeepTree)->ArgName("depth")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Where the whole-suite benchmark puts its homes: 0 the inherited temporary
/// directory, 1 a memory file system, which shows what the homes' disk
/// costs. Empty when there is none.
std::string suite_temp_dir(long which) {
  if (which == 0) return live::temp_root().string();
  std::error_code error;
  return fs::is_directory("/dev/shm", error) ? "/dev/shm" : "";
}

/// One run of the whole suite against the reference vek, its homes in
/// `temp`, each case checked against its snapshot or not; whether every
/// case passed.
bool run_suite(const std::string& temp, bool snapshots = true) {
  live::ProcessResult r = live::run_process(
      {GOLDEN_LIVE,
       {},
       {{"VEK_BINARY", std::nullopt}, {"TMPDIR", temp}, {"LIVE_SNAPSHOTS", snapshots ? "require" : "off"}},
       std::nullopt});
  return r.status.code == 0;
}

void BM_WholeSuite(benchmark::State& state) {
  const std::string temp = suite_temp_dir(state.range(0));
  if (temp.empty()) {
    state.SkipWithError("no memory file system at /dev/shm");
    return;
  }
  for (auto _ : state) {
    if (!run_suite(temp)) {
      state.SkipWithError("the suite failed");
      break;
    }
  }
  state.SetLabel("homes in " + temp);
}
BENCHMARK(BM_WholeSuite)->ArgName("memory_fs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The commands of the suite, each in a home prepared as its case
/// prepares it (once, outside the timing).
struct BareRun {
  live::IsolatedHome home;
  std::vector<std::string> args;
  bool in_repo;
};

std::vector<BareRun> bare_runs() {
  std::vector<BareRun> runs;
  const auto add = [&](std::vector<std::string> args, bool in_repo, auto prepare) {
    BareRun run{live::make_home(), std::move(args), in_repo};
    if (in_repo) fs::create_directories(run.home.path() / "repo");
    prepare(run.home.path());
    runs.push_back(std::move(run));
  };
  const auto nothing = [](const fs::path&) {};
  add({"list"}, false, nothing);
  add({"list-psyches"}, false, nothing);
  add({"foobar"}, false, nothing);
  add({"pulse-wait", "10"}, false, nothing);
  add({"psyche-download", "testid"}, false, nothing);
  add({"clear-psyche", "testid"}, false, nothing);
  add({"psyche-download", "testid"}, false, [](const fs::path& home) {
    fs::create_directories(home / ".kiv/psyches/tracked/agents/testid");
    live::write_file(home / ".kiv/psyches/tracked/agents/testid/live_context.md", "test context");
  });
  add({"fork", "ghost-src", "ghost-new"}, true, nothing);
  add({"fork", "../etc/passwd", "safe-new"}, true, nothing);
  add({"pick-spec"}, true, nothing);
  add({"pick-spec"}, true,
      [](const fs::path& home) { live::write_agent_registry(home / "repo", live::kOneAgentRegistry); });
  add({"pick-spec"}, true, [](const fs::path& home) {
    live::write_agent_registry(home / "repo",
                               live::three_agent_registry(live::three_agent_times(std::chrono::system_clock::now())));
  });
  add({"pick-spec"}, true, [](const fs::path& home) {
    live::write_agent_registry(home / "repo", live::kOneAgentRegistry);
    live::write_live_doyle(home);
  });
  add({"pick-spec", "--resolve", "../etc/passwd"}, true, nothing);
  return runs;
}

void run_bare(const std::vector<BareRun>& runs) {
  for (const BareRun& run : runs) {
    std::vector<std::string> args = {"live"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const std::string home = run.home.path().string();
    live::ProcessResult r = live::run_process({VEK,
                                               args,
                                               {{"HOME", home}, {"USERPROFILE", home}, {"KIV_HOME", home + "/.kiv"}},
                                               run.in_repo ? std::optional(run.home.path() / "repo") : std::nullopt});
    benchmark::DoNotOptimize(r.status);
  }
}

void BM_BareRuns(benchmark::State& state) {
  const std::vector<BareRun> runs = bare_runs();
  for (auto _ : state) run_bare(runs);
}
BENCHMARK(BM_BareRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Seconds `fn` takes.
template <typename Fn>
double seconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The suite against the bare runs as a ratio, each round measuring both back
// to back: on a machine whose speed drifts, separate benchmarks can disagree
// by more than the difference they are meant to show.
void BM_SuiteOverBare(benchmark::State& state) {
  const std::vector<BareRun> runs = bare_runs();
  struct Place {
    std::string temp;
    bool snapshots;
    std::vector<double> ratios;
  };
  Place places[] = {{suite_temp_dir(0), true, {}}, {suite_temp_dir(1), true, {}}, {suite_temp_dir(1), false, {}}};
  for (auto _ : state) {
    const double bare = seconds([&] { run_bare(runs); });
    for (Place& place : places) {
      if (place.temp.empty()) continue;
      bool passed = true;
      const double suite = seconds([&] { passed = run_suite(place.temp, place.snapshots); });
      if (!passed) {
        state.SkipWithError("the suite failed");
        return;
      }
      place.ratios.push_back(suite / bare);
    }
  }
  state.counters["suite_over_bare"] = median(places[0].ratios);
  state.counters["on_memory_fs"] = median(places[1].ratios);
  state.counters["on_memory_fs_no_snapshots"] = median(places[2].ratios);
}
BENCHMARK(BM_SuiteOverBare)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
