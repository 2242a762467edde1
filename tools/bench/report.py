"""Turns zarn-bench's CSV lines into OUT/benchmarks.md and its plots, one
section per architecture; or, with --compare, prints one relay against
another (the daemon of another revision against this one's).

usage: report.py OUT_DIR ARCH=RESULTS_DIR...
       report.py --compare RESULTS_DIR BASE_RELAY NEW_RELAY
"""
import csv
import os
import random
import statistics
import subprocess
import sys

RELAYS = ["zarnbridged-off", "zarnbridged-on", "socat", "direct", "zarnbridged-base"]
SIZES = ["64", "512", "2051"]
# metric, parameter, label, unit, higher is better
ROWS = [
    ("uplink_MBps", s, f"uplink throughput, {s}-byte writes", "MB/s", True) for s in SIZES
] + [
    ("uplink_datagrams_per_s", s, f"uplink datagrams/s, {s}-byte writes", "1/s", True) for s in SIZES
] + [
    ("uplink_loss", s, f"uplink loss, {s}-byte writes", "share", False) for s in SIZES
] + [
    ("downlink_saturated_MBps", s, f"downlink delivered at saturation, {s} B", "MB/s", True) for s in SIZES
] + [
    ("downlink_saturated_loss", s, f"downlink loss at saturation, {s} B", "share", False) for s in SIZES
] + [
    ("downlink_lossless_MBps", s, f"downlink at the highest lossless rate, {s} B", "MB/s", True) for s in SIZES
] + [
    ("rtt_median_us", "64", "round trip, 64 B, median", "µs", False),
    ("rtt_p99_us", "64", "round trip, 64 B, 99th percentile", "µs", False),
    ("cpu_s_per_MB", "all", "relay CPU per MB relayed", "s/MB", False),
    ("idle_wakeups_per_s", "connected", "idle wake-ups, client connected", "1/s", False),
    ("rss_kB", "all", "relay resident size, end of run", "kB", False),
    ("anon_kB", "all", "relay anonymous memory, end of run", "kB", False),
    ("allocations_per_chunk", "all", "heap allocations per relayed chunk", "1", False),
]


def load(results):
    """(relay, metric, parameter) -> {round: value}; a figure taken several
    times in a round (the round-trip samples) keeps them all as a list."""
    data = {}
    for relay in RELAYS:
        path = os.path.join(results, relay + ".csv")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for row in csv.reader(f):
                if len(row) != 5:
                    continue
                r, metric, param, rep, value = row
                by_round = data.setdefault((r, metric, param), {})
                if metric == "rtt_sample_us":
                    by_round.setdefault(int(rep), []).append(float(value))
                else:
                    by_round[int(rep)] = float(value)
    return data


def values(data, key):
    return list(data.get(key, {}).values())


BOOTSTRAP = 4000


def ratio_interval(a, b):
    """Ratio of medians of two relays' rounds, with a 95 % bootstrap interval
    that resamples whole rounds, so that what a round shared (the host's
    state while the relays took turns) stays paired."""
    rounds = sorted(set(a) & set(b))
    if not rounds or statistics.median(b[r] for r in rounds) == 0:
        return None
    point = statistics.median(a[r] for r in rounds) / statistics.median(b[r] for r in rounds)
    if len(rounds) < 3:
        return point, None, None
    rng = random.Random(1)  # the same table from the same figures
    found = []
    for _ in range(BOOTSTRAP):
        pick = [rng.choice(rounds) for _ in rounds]
        below = statistics.median(b[r] for r in pick)
        if below != 0:
            found.append(statistics.median(a[r] for r in pick) / below)
    found.sort()
    return point, found[int(0.025 * len(found))], found[int(0.975 * len(found)) - 1]


def ratio_cell(data, metric, param, relay, other):
    found = ratio_interval(data.get((relay, metric, param), {}), data.get((other, metric, param), {}))
    if found is None:
        return "–"
    point, low, high = found
    if low is None:
        return f"{point:.2f}"
    mark = " **≠**" if low > 1 or high < 1 else ""
    return f"{point:.2f} ({low:.2f}–{high:.2f}){mark}"


def fmt(v):
    if v is None:
        return "–"
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def cell(values):
    if not values:
        return "–"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def median(found):
    return statistics.median(found) if found else None


def plot(data, results, out, arch):
    with open(os.path.join(results, "throughput.dat"), "w") as f:
        f.write("size " + " ".join(f"up-{r} down-{r}" for r in RELAYS) + "\n")
        for s in SIZES:
            cols = []
            for r in RELAYS:
                cols.append(fmt(median(values(data, (r, "uplink_MBps", s))) or 0))
                cols.append(fmt(median(values(data, (r, "downlink_saturated_MBps", s))) or 0))
            f.write(s + " " + " ".join(cols) + "\n")
    with open(os.path.join(results, "rtt.dat"), "w") as f:
        for r in RELAYS[:4]:
            samples = sorted(data.get((r, "rtt_sample_us", "64"), {}).get(1, []))
            f.write(f"# {r}\n")
            for j, v in enumerate(samples):
                f.write(f"{v} {(j + 1) / len(samples)}\n")
            f.write("\n\n")
    script = f"""
set terminal png size 900,500
set datafile missing '-'
set output '{out}/throughput-{arch}.png'
set title 'Throughput by chunk size, {NAMES[arch]} (median of repetitions)'
set xlabel 'chunk size (bytes)'
set ylabel 'MB/s'
set logscale x
set key left top
plot for [i=0:3] '{results}/throughput.dat' using 1:(column(2+2*i)) with linespoints title 'uplink '.word('{" ".join(RELAYS)}', i+1), \\
     for [i=0:3] '{results}/throughput.dat' using 1:(column(3+2*i)) with linespoints dashtype 2 title 'downlink '.word('{" ".join(RELAYS)}', i+1)
unset logscale x
set output '{out}/rtt-{arch}.png'
set title 'Round trip of 64 bytes through an echoing modem, {NAMES[arch]} (distribution)'
set xlabel 'round trip (µs)'
set ylabel 'share of round trips at or below'
set logscale x
set key right bottom
plot for [i=0:3] '{results}/rtt.dat' index i using 1:2 with lines title word('{" ".join(RELAYS)}', i+1)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def syscall_section(results):
    return [
        "## System calls and CPU profile",
        "",
        "See [costs.md](costs.md) (`tools/bench/run --costs`): every system call of",
        "the running daemon over exactly 1000 chunks each way, and a CPU profile of",
        "the device while it relays at full speed.",
        "",
    ]


NAMES = {"amd64": "x86-64", "arm64": "arm64", "armhf": "32-bit ARM (armhf)"}
# The figures compared across architectures at the top.
SUMMARY = [
    ("uplink_MBps", "2051", "uplink, 2051-byte writes"),
    ("downlink_saturated_MBps", "2051", "downlink at saturation, 2051 B"),
    ("downlink_lossless_MBps", "512", "downlink lossless, 512 B"),
    ("rtt_median_us", "64", "round trip 64 B, median"),
    ("cpu_s_per_MB", "all", "CPU per MB"),
]


def table(data):
    relays = RELAYS[:4]
    lines = [
        "| figure | unit | " + " | ".join(relays) + " | zarnbridged-off / socat | zarnbridged-off / direct |",
        "|---|---|" + "---|" * len(relays) + "---|---|",
    ]
    for metric, param, label, unit, _better in ROWS:
        cells = [cell(values(data, (r, metric, param))) for r in relays]
        lines.append(f"| {label} | {unit} | " + " | ".join(cells) + " | "
                     + ratio_cell(data, metric, param, "zarnbridged-off", "socat") + " | "
                     + ratio_cell(data, metric, param, "zarnbridged-off", "direct") + " |")
    return lines


def summary(runs):
    lines = [
        "Ratios of zarnbridged (logging off) to socat and to the direct path, each",
        "within one boot of its architecture's device: the ratio of the medians",
        "over the rounds, with its 95 % bootstrap interval; **≠** marks an",
        "interval that leaves out 1.",
        "",
        "| figure | " + " | ".join(f"{NAMES[a]} / socat | {NAMES[a]} / direct" for a, _ in runs) + " |",
        "|---|" + "---|---|" * len(runs),
    ]
    for metric, param, label in SUMMARY:
        row = []
        for _arch, data in runs:
            row += [ratio_cell(data, metric, param, "zarnbridged-off", "socat"),
                    ratio_cell(data, metric, param, "zarnbridged-off", "direct")]
        lines.append(f"| {label} | " + " | ".join(row) + " |")
    return lines + [""]


def compare(results, base, new):
    """Each figure of NEW against BASE, both run in turns in one boot."""
    data = load(results)
    rounds = max((len(v) for (relay, _m, _p), v in data.items() if relay == new), default=0)
    lines = [
        f"{new} / {base}, {rounds} rounds in one boot, relays taking turns: ratio of",
        "the medians with its 95 % bootstrap interval; **≠**: the interval leaves out 1.",
        "The interval covers this boot's rounds only; boots differ more on some figures,",
        "so run it again before taking a single **≠** as a verdict.",
        "",
        f"| figure | unit | {base} | {new} | {new} / {base} | better |",
        "|---|---|---|---|---|---|",
    ]
    for metric, param, label, unit, higher in ROWS:
        if (new, metric, param) not in data:
            continue
        lines.append(f"| {label} | {unit} | {cell(values(data, (base, metric, param)))} | "
                     f"{cell(values(data, (new, metric, param)))} | "
                     f"{ratio_cell(data, metric, param, new, base)} | {'higher' if higher else 'lower'} |")
    print("\n".join(lines))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--compare":
        compare(*sys.argv[2:])
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    runs = []
    for run in sys.argv[2:]:
        arch, results = run.split("=", 1)
        runs.append((arch, results, load(results)))
    lines = [
        "# Benchmarks",
        "",
        "The bridge against a generic relay (socat: a Unix stream socket to a Phonet",
        "datagram socket set up like the daemon's) and against the direct path (the",
        "client itself on such a Phonet socket), in one boot of each architecture's",
        "emulated device. The relays take turns, one repetition each per round, in",
        "an order that rotates from round to round; figures are the median over the",
        "rounds with (min–max).",
        "The devices run in software emulation: absolute figures mean little, and",
        "figures of different architectures cannot be compared with each other;",
        "ratios between relays in one run can.",
        "",
    ]
    lines += summary([(a, d) for a, _r, d in runs])
    for arch, results, data in runs:
        plot(data, results, out, arch)
        machine = open(os.path.join(results, "machine.txt")).read().strip()
        lines += [f"## {NAMES[arch]}", "", "```", machine, "```", ""]
        lines += table(data)
        lines += ["", f"![throughput](throughput-{arch}.png)", "", f"![round trip](rtt-{arch}.png)", ""]
    lines += [
        "## How each figure is taken",
        "",
        "tools/bench/zarn_bench.cpp:",
        "- uplink: the client writes 1 MiB in writes of the given size as fast as it",
        "  can; the modem counts what arrives; MB/s over first write to last arrival.",
        "  A stream relay may read several writes at once, so datagrams can be larger",
        "  than the writes.",
        "- downlink: the modem sends 1 MiB in datagrams of the given size, as fast as",
        "  it can (saturation) or paced; the client counts what arrives. The lossless",
        "  rate: a descending series of offered rates 0.7 apart, from the saturated",
        "  rate, finds one that loses nothing; four geometric halvings between it",
        "  and the lossy rate above narrow it to about 2 %. Each try offers about",
        "  one second of datagrams.",
        "- round trip: 10,000 writes of 64 bytes, each waiting for its echo; the",
        "  plot shows the first round's distribution.",
        "- ratios: the ratio of the two relays' medians over the rounds; its",
        "  interval is the 2.5th to 97.5th percentile of the same ratio over",
        f"  {BOOTSTRAP} resamplings of the rounds, drawn with replacement, a round's",
        "  figures kept together. It covers the spread between the rounds of one",
        "  boot, not between boots, and some figures move more between boots: in",
        "  three boots of the same `--compare`, the saturated 2051-byte downlink",
        "  came out at 1.31, 0.82 and 1.24, the first two marked **≠**. Repeat a",
        "  run before taking a single **≠** as a verdict.",
        "- CPU: user+system time of the relay process over the uplink and saturated",
        "  downlink phases, per MB relayed. Wake-ups: voluntary context switches of",
        "  all its threads over 60 s, idle, with a client connected.",
        "- allocations: malloc-family calls counted by a preloaded counter",
        "  (tools/bench/alloc_counter.c) over those phases, per relayed chunk.",
        "",
        "## The round-trip tail on a busy host",
        "",
        "See [round-trip-tail.md](round-trip-tail.md) (`tools/bench/run --rtt`):",
        "why the round trip grows in steps of 4 ms when the host is busy, for",
        "socat as for the daemon, and why it does not with one device CPU.",
        "",
    ]
    lines += syscall_section(None)
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
