#!/usr/bin/env python3
"""Runs the capture and spawn measurements for our run_process, Rust's
std::process::Command::output and Python's subprocess.run, interleaved round
by round, and prints the medians and our ratio to each peer. Besides the
capture primitive it measures what a user runs: one golden case
(golden_list_psyches_empty) through the suite process, its home, the run, the
checks and the report, against a stand-in vek that writes the same streams.

    bench/compare_peers.py <bench build dir> [--rounds N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build_rust(build_dir):
    target = os.path.join(build_dir, "peers")
    subprocess.run(["cargo", "build", "--release", "--offline", "--quiet", "--target-dir", target],
                   cwd=os.path.join(HERE, "peers", "rust"), check=True)
    return os.path.join(target, "release", "peer_rust")


def measure(command):
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def run_case(suite, writer, mib):
    """One golden case around a capture of `mib` MiB per stream: wall seconds
    and the suite process's own peak resident memory in bytes."""
    env = dict(os.environ, VEK_BINARY=writer, CAPTURE_MIB=str(mib), LIVE_SNAPSHOTS="require")
    env.pop("LIVE_TIMEOUT", None)
    start = time.perf_counter()
    child = subprocess.Popen([suite, "--gtest_filter=live.golden_list_psyches_empty", "--timeout=0"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"the golden case failed against the stand-in writer ({mib} MiB)")
    return {"seconds": seconds, "peak": usage.ru_maxrss * 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    writer = os.path.join(build, "bench", "capture_writer")
    peers = {
        "ours": [os.path.join(build, "bench", "peer_ours")],
        "rust": [build_rust(build)],
        "python": [sys.executable, os.path.join(HERE, "peers", "peer_python.py")],
    }
    spawn_runs = 200
    cases = [("capture", mib) for mib in (1, 16, 256)]
    cases += [("spawn", held, cwd) for held in (0, 256, 1024, 4096) for cwd in ("-", "/tmp")]

    # The suite on golden files for the stand-in writer, its snapshot compared.
    suite = os.path.join(build, "bench", "bench_golden")
    case_mib = 256
    results = {}  # (case, peer) -> list of samples
    for round_index in range(args.rounds):
        names = list(peers)
        names = names[round_index % len(names):] + names[:round_index % len(names)]  # rotate the order
        # The golden case, next to the same capture by our primitive and by Rust's.
        for name in ["case", "ours", "rust"][round_index % 3:] + ["case", "ours", "rust"][:round_index % 3]:
            if name == "case":
                sample = run_case(suite, writer, case_mib)
                sample["base"] = run_case(suite, writer, 0)["peak"]
            else:
                sample = measure(peers[name] + ["capture", writer, str(case_mib)])
            results.setdefault(("case path", name), []).append(sample)
        for case in cases:
            for name in names:
                if case[0] == "capture":
                    sample = measure(peers[name] + ["capture", writer, str(case[1])])
                else:
                    sample = measure(peers[name] + ["spawn", str(case[1]), str(spawn_runs), case[2]])
                results.setdefault((case, name), []).append(sample)
        print(f"round {round_index + 1}/{args.rounds} done", file=sys.stderr)

    def median(case, name, key):
        return statistics.median(s[key] for s in results[(case, name)])

    print(f"medians of {args.rounds} interleaved rounds; ratio = ours / peer for times and memory, "
          "peer / ours for throughput (above 1.0: ours is better)\n")
    print(f"{'measurement':34} {'ours':>12} {'rust':>12} {'python':>12} {'vs rust':>9} {'vs python':>10}")
    for case in cases:
        if case[0] == "capture":
            mib = case[1]
            rate = {n: 2 * mib / median(case, n, "seconds") for n in peers}
            print(f"{'capture ' + str(mib) + ' MiB x2, MiB/s':34} {rate['ours']:12.0f} {rate['rust']:12.0f} "
                  f"{rate['python']:12.0f} {rate['ours'] / rate['rust']:9.2f} {rate['ours'] / rate['python']:10.2f}")
            peak = {n: median(case, n, "peak_per_byte") for n in peers}
            print(f"{'  peak bytes per captured byte':34} {peak['ours']:12.3f} {peak['rust']:12.3f} "
                  f"{peak['python']:12.3f} {peak['ours'] / peak['rust']:9.2f} {peak['ours'] / peak['python']:10.2f}")
        else:
            t = {n: median(case, n, "seconds") * 1e6 for n in peers}
            label = f"spawn, {case[1]} MiB held{', cwd' if case[2] != '-' else ''}, us"
            print(f"{label:34} {t['ours']:12.0f} {t['rust']:12.0f} {t['python']:12.0f} "
                  f"{t['ours'] / t['rust']:9.2f} {t['ours'] / t['python']:10.2f}")
    t_case = statistics.median(s["seconds"] for s in results[("case path", "case")])
    t_ours = statistics.median(s["seconds"] for s in results[("case path", "ours")])
    t_rust = statistics.median(s["seconds"] for s in results[("case path", "rust")])
    captured = 2 * (case_mib << 20)
    peak_case = statistics.median((s["peak"] - s["base"]) / captured for s in results[("case path", "case")])
    peak_rust = statistics.median(s["peak_per_byte"] for s in results[("case path", "rust")])
    print(f"\none golden case, {case_mib} MiB per stream (suite process, home, run, checks, report):")
    print(f"  wall time, s: case {t_case:.3f}, run_process alone {t_ours:.3f}, Rust output() {t_rust:.3f}; "
          f"case / Rust = {t_case / t_rust:.2f}, case / run_process = {t_case / t_ours:.2f}")
    print(f"  peak bytes per captured byte: case {peak_case:.3f}, Rust output() {peak_rust:.3f}")

    base = median(("spawn", 0, "-"), "ours", "seconds")
    held = median(("spawn", 4096, "-"), "ours", "seconds")
    print(f"\nours: spawn with 4 GiB held / with nothing held = {held / base:.2f}")


if __name__ == "__main__":
    main()
