#!/usr/bin/env python3
"""Runs the capture and spawn measurements for our run_process, Rust's
std::process::Command::output and Python's subprocess.run, interleaved round
by round, and prints the medians and our ratio to each peer.

    bench/compare_peers.py <bench build dir> [--rounds N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def build_rust(build_dir):
    target = os.path.join(build_dir, "peers")
    subprocess.run(["cargo", "build", "--release", "--offline", "--quiet", "--target-dir", target],
                   cwd=os.path.join(HERE, "peers", "rust"), check=True)
    return os.path.join(target, "release", "peer_rust")


def measure(command):
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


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

    results = {}  # (case, peer) -> list of samples
    for round_index in range(args.rounds):
        names = list(peers)
        names = names[round_index % len(names):] + names[:round_index % len(names)]  # rotate the order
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
    base = median(("spawn", 0, "-"), "ours", "seconds")
    held = median(("spawn", 4096, "-"), "ours", "seconds")
    print(f"\nours: spawn with 4 GiB held / with nothing held = {held / base:.2f}")


if __name__ == "__main__":
    main()
