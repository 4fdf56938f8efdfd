#!/usr/bin/env python3
"""Python's side of the peer comparison: subprocess.run(capture_output=True),
in the same protocol as bench/peer_ours.cc."""
import json
import subprocess
import sys
import time


def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def main(args):
    if len(args) == 3 and args[0] == "capture":
        mib = int(args[2])
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        base = status_bytes("VmRSS:")
        start = time.perf_counter()
        result = subprocess.run([args[1], args[2]], capture_output=True, stdin=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        peak = status_bytes("VmHWM:")
        assert len(result.stdout) == mib << 20 and len(result.stderr) == mib << 20
        print(json.dumps({"seconds": seconds, "peak_per_byte": (peak - base) / (2 * (mib << 20))}))
        return 0
    if len(args) == 4 and args[0] == "spawn":
        held = bytearray(b"\x01") * (int(args[1]) << 20)  # every page written
        runs = int(args[2])
        cwd = None if args[3] == "-" else args[3]
        start = time.perf_counter()
        for _ in range(runs):
            subprocess.run(["/bin/true"], capture_output=True, stdin=subprocess.DEVNULL, cwd=cwd)
        print(json.dumps({"seconds": (time.perf_counter() - start) / runs}))
        del held
        return 0
    print("usage: peer_python.py capture <writer> <MiB> | spawn <held MiB> <runs> <dir|->", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
