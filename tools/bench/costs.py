#!/usr/bin/env python3
"""Writes OUT/costs.md from bench runs' results, one section per
architecture: the daemon's system calls per relayed chunk (from strace
attached after start-up, over a fixed number of chunks each way) and where
the CPU time goes (perf, system-wide).

usage: costs.py OUT_DIR ARCH=RESULTS_DIR...
"""
import collections
import csv
import os
import re
import sys

# The calls a transfer needs, by worker. The time stamps are gettimeofday
# calls (three per transfer), which the vDSO serves in user space where the
# clock source allows it (then strace sees none). The modem worker's write to
# the client is sendto, or send on 32-bit ARM.
EXPECTED = {
    "application worker": {"pselect6", "getsockopt", "read", "sendto", "gettimeofday"},
    "modem worker": {"pselect6", "recvfrom", "sendto", "send", "gettimeofday"},
    # Its 2 s sleeps; strace's attaching interrupts one, which the kernel
    # then resumes (restart_syscall).
    "main thread": {"clock_nanosleep", "restart_syscall"},
}

CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z_0-9]+)\((.*)")


def census(results):
    path = os.path.join(results, "syscalls.trace")
    chunks = None
    with open(os.path.join(results, "syscalls.csv")) as f:
        for row in csv.reader(f):
            if len(row) == 5 and row[1] == "census_chunks_each_way":
                chunks = float(row[4])
    if not chunks or not os.path.exists(path):
        return None, None
    counts = collections.defaultdict(collections.Counter)
    errors = collections.defaultdict(collections.Counter)
    with open(path) as f:
        for line in f:
            m = CALL.match(line)
            if not m or "resumed>" in line:
                continue
            tid, call = m.group(1), m.group(2)
            counts[tid][call] += 1
            if re.search(r"= -1 E[A-Z]+", line):
                errors[tid][call] += 1
    named = {}
    for tid, calls in counts.items():
        if "recvfrom" in calls:
            named[tid] = "modem worker"
        elif "getsockopt" in calls or "read" in calls:
            named[tid] = "application worker"
        else:
            named[tid] = "main thread"
    return chunks, [(named[t], t, counts[t], errors[t]) for t in counts]


def section_census(results):
    chunks, threads = census(results)
    if not chunks:
        return ["System calls: not measured in this run.", ""]
    out = [
        "### System calls per chunk",
        "",
        f"strace attached to the running daemon (logging off) after start-up and one "
        f"transfer each way; then exactly {chunks:.0f} chunks of 2051 bytes each way, "
        "one at a time, uplink and downlink interleaved so that both workers stay busy.",
        "",
        "| thread | call | calls | errors | per chunk | part of a transfer |",
        "|---|---|---|---|---|---|",
    ]
    others = []
    for name, tid, calls, errs in sorted(threads, key=lambda t: t[0]):
        for call, n in sorted(calls.items(), key=lambda c: -c[1]):
            expected = call in EXPECTED[name]
            if not expected:
                others.append(f"{name}: {call} x {n}")
            out.append(
                f"| {name} | {call} | {n} | {errs[call]} | {n / chunks:.3f} | "
                f"{'yes' if expected else 'no'} |"
            )
    out.append("")
    if others:
        out += ["Calls outside a transfer's fixed set: " + "; ".join(others) + ".", ""]
    else:
        out += ["No call outside a transfer's fixed set.", ""]
    return out


def read_lines(results, name, limit):
    try:
        with open(os.path.join(results, name)) as f:
            rows = [l.rstrip() for l in f if l.strip() and not l.startswith("#")]
    except OSError:
        return ["(not recorded)"]
    return rows[:limit]


def section_profile(results):
    return [
        "### Where the CPU time goes",
        "",
        "`perf record -a -e cpu-clock` (the emulated CPU has no hardware counters) over",
        "3 x 2 MiB uplink and 3 x 1000 datagrams downlink, 2051 bytes each, at full speed.",
        "Shares of all samples in the device:",
        "",
        "By process (all threads of each):",
        "",
        "```",
        *read_lines(results, "perf-by-comm.txt", 15),
        "```",
        "",
        "The relay and the benchmark's processes (client and simulated modem) by object,",
        "as shares of their own samples (the kernel, the program, its libraries):",
        "",
        "```",
        *read_lines(results, "perf-by-dso.txt", 25),
        "```",
        "",
        "The daemon's samples by object and symbol, as shares of the daemon's samples",
        "([k] kernel, [.] user space):",
        "",
        "```",
        *read_lines(results, "perf-daemon.txt", 30),
        "```",
        "",
    ]


NAMES = {"amd64": "x86-64", "arm64": "arm64", "armhf": "32-bit ARM (armhf)"}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    text = ["# Costs of the daemon: system calls and CPU profile", ""]
    for run in sys.argv[2:]:
        arch, results = run.split("=", 1)
        machine = open(os.path.join(results, "machine.txt")).read().strip()
        text += [f"## {NAMES.get(arch, arch)}", "", "```", machine, "```", ""]
        text += section_census(results)
        text += section_profile(results)
    with open(os.path.join(out, "costs.md"), "w") as f:
        f.write("\n".join(text))


main()
