#!/usr/bin/env python3
"""tools/zarn-trace on logs of the real daemon captured in the emulated device
(captures/, made by tools/trace-captures), checked against what the simulated
modem and the clients counted there, and on captures made from them the way
real ones go wrong."""

import importlib.machinery
import importlib.util
import json
import os
import re
import select
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "zarn-trace")
CAPTURES = os.path.join(HERE, "captures")


def run(*args, stdin=None):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, check=False)


def log_of(name):
    with open(os.path.join(CAPTURES, name, "zarnbridged.log"), "rb") as f:
        return f.read().splitlines(keepends=True)


def summary(lines):
    result = run("--json", stdin=b"".join(lines))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def counted(name):
    """What the modem and the clients of a capture counted."""
    with open(os.path.join(CAPTURES, name, "modem.out")) as f:
        modem = f.read()
    with open(os.path.join(CAPTURES, name, "client")) as f:
        clients = re.findall(r"client \d+: (\d+) writes \((\d+) bytes\), (\d+) bytes received",
                             f.read())
    totals = re.search(r"(\d+) datagrams received \((\d+) bytes\), (\d+) sent \((\d+) bytes\)",
                       modem)
    sent = [int(n) for n in re.findall(r"sent (\d+) bytes to object", modem)]
    return {"received": (int(totals[1]), int(totals[2])), "sent": (int(totals[3]), int(totals[4])),
            "beyond_2051": sum(n - 2051 for n in sent if n > 2051),
            "writes": sum(int(c[0]) for c in clients), "written": sum(int(c[1]) for c in clients),
            "client_got": sum(int(c[2]) for c in clients), "clients": len(clients)}


class RealCaptures(unittest.TestCase):
    def check_against_counts(self, name):
        s, c = summary(log_of(name)), counted(name)
        self.assertEqual((c["writes"], c["written"]), (s["chunks_up"], s["bytes_up"]))
        self.assertEqual(c["received"], tuple(s["delivered"]["up"].values()))
        self.assertEqual(c["sent"][0], s["chunks_down"])
        # A receive keeps the first 2051 bytes of a datagram.
        self.assertEqual(c["sent"][1] - c["beyond_2051"], s["bytes_down"])
        self.assertEqual(c["client_got"], s["delivered"]["down"]["bytes"])
        self.assertEqual(c["clients"], s["sessions"])
        self.assertEqual(c["clients"], s["errors"]["appl_thread() : read error = 0 : Success"])
        for d in ("up", "down"):
            t = s["transfer_ms"][d]
            self.assertEqual(s[f"chunks_{d}"], t["n"])
            self.assertTrue(0 < t["p50"] <= t["p99"] <= t["max"], t)
        self.assertEqual([], s["unread_lines"])
        return s, c

    def test_main_job(self):
        s, _ = self.check_against_counts("main-job")
        self.assertEqual({"up": {"no_channel": {"chunks": 0, "bytes": 0},
                                 "send_failed": {"chunks": 0, "bytes": 0}},
                          "down": {"no_client": {"chunks": 0, "bytes": 0},
                                   "write_failed": {"chunks": 0, "bytes": 0}}}, s["dropped"])
        self.assertEqual((0, [], "on"), (s["reopens"], s["unknown"], s["logging"]))

    def test_restart(self):
        s, c = self.check_against_counts("restart")
        up, down = s["dropped"]["up"], s["dropped"]["down"]
        # One client write before the first failed open, one after it.
        self.assertEqual(c["writes"] - c["received"][0], 2)
        self.assertEqual((1, 1), (up["no_channel"]["chunks"], up["send_failed"]["chunks"]))
        self.assertEqual(s["bytes_down"] - c["client_got"], down["no_client"]["bytes"])
        self.assertEqual((1, 1, 1), (s["reopens"], s["at_limit_down"], s["zero_length_down"]))
        # svnet0 was away 7 s; the channel opens on a 3 s cadence.
        self.assertTrue(7 <= s["reopen_gaps_s"][0] < 12, s["reopen_gaps_s"])
        self.assertEqual(2, s["errors"]["kernel_thread() : need to reopen # N"])
        self.assertEqual(set(s), set(summary(log_of("main-job"))))
        for key in ("chunks_up", "bytes_up", "chunks_down", "bytes_down", "errors", "reopens",
                    "sessions", "transfer_ms", "pids"):
            self.assertIn(key, s)

    def test_transcript_bytes_are_hexdump_c_of_what_went(self):
        text = run(os.path.join(CAPTURES, "restart", "zarnbridged.log")).stdout.decode()
        pattern = bytes(b"0123456789abcdefghijklmnopqrstuvwxyz"[i % 36] for i in range(1020))
        for data in (b"before the restart", b"second client\ntwo lines", pattern):
            dump = subprocess.run(["hexdump", "-C"], input=data, capture_output=True).stdout
            block = "".join(" " * 16 + row + "\n" for row in dump.decode().splitlines())
            self.assertIn(block, text)
        self.assertIn("dumps only the first 1020 of its 2051 bytes", text)
        self.assertIn("a zero-length datagram", text)

    def test_hexdump_squeezes_repeats_as_hexdump_c(self):
        loader = importlib.machinery.SourceFileLoader("zarn_trace", TOOL)
        spec = importlib.util.spec_from_loader("zarn_trace", loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        for data in (bytes(100), bytes(32) + b"x" + bytes(40), bytes(range(256)) * 2, b"\x7f"):
            dump = subprocess.run(["hexdump", "-C"], input=data, capture_output=True).stdout
            self.assertEqual(dump.decode().splitlines(), module.hexdump(data))

    def test_plot(self):
        with tempfile.TemporaryDirectory() as tmp:
            png = os.path.join(tmp, "t.png")
            result = run("--plot", png, os.path.join(CAPTURES, "restart", "zarnbridged.log"))
            self.assertEqual(0, result.returncode, result.stderr)
            with open(png, "rb") as f:
                self.assertEqual(b"\x89PNG", f.read(4))


def threadtime(pid, tag, text, stamp=b"01-01 00:00:00.000"):
    return stamp + f" {pid:5d} {pid:5d} I {tag:<8}: {text}\n".encode()


class CraftedCaptures(unittest.TestCase):
    def test_other_tags_and_processes_change_nothing(self):
        real = log_of("restart")
        mixed = [b"--------- beginning of main\n"]
        for line in real:
            mixed += [line, threadtime(1, "init", "starting service 'x'...", line[:18]),
                      threadtime(4321, "RILJ", "read(12) : kernel_thread() : open() in 9 times",
                                 line[:18])]
        self.assertEqual(summary(real), summary(mixed))

    def test_runs_are_kept_apart(self):
        main, restart = log_of("main-job"), log_of("restart")
        pid = re.search(rb"\.\d{3} +(\d+) ", restart[0])[1]
        other = [re.sub(rb"^(\S+ \S+) +" + pid + rb" ", rb"\1  9999 ", line) for line in restart]
        both = summary(main + other)
        self.assertEqual(2, len(both["pids"]))
        alone = [summary(main), summary(other)]
        for each in alone:
            del each["broken_lines"]  # of the whole capture, not of a run
        self.assertEqual(alone, list(both["runs"].values()))
        for key in ("chunks_up", "bytes_down", "reopens", "sessions"):
            self.assertEqual(alone[0][key] + alone[1][key], both[key])

    def test_capture_cut_at_both_ends_inside_transfers(self):
        real = log_of("restart")
        dumps = [i for i, line in enumerate(real) if b"kernel_thread() : read : [" in line]
        reads = [i for i, line in enumerate(real) if b"appl_thread() : read(" in line]
        piece = real[dumps[40]:reads[-1] + 1]
        s = summary(piece)
        self.assertEqual(sum(b"read num" in line for line in piece), s["chunks_down"])
        self.assertEqual(sum(b"appl_thread() : read(" in line for line in piece), s["chunks_up"])
        self.assertEqual(1, s["unsettled"]["up"])
        self.assertIn("the capture begins after the daemon started", " ".join(s["unknown"]))
        text = run(stdin=b"".join(piece)).stdout.decode()
        self.assertIn("the capture begins inside its dump", text)
        self.assertIn("its fate is not in the capture", text)

    def test_lines_cut_short(self):
        real = log_of("main-job")
        i = next(i for i, line in enumerate(real) if b"appl_thread() : read : [" in line)
        j = next(i for i, line in enumerate(real) if b"write exit" in line)
        cut = real[:i] + [real[i][:-25] + b"\n"] + real[i + 1:j] + [real[j][:-12] + b"\n"]
        cut += real[j + 1:]
        result = run(stdin=b"".join(cut))
        self.assertEqual([j + 1], json.loads(run("--json", stdin=b"".join(cut)).stdout)[
            "unread_lines"])
        self.assertIn(f"dump line {i + 1} cut short", result.stdout.decode())

    def test_a_failed_write_loses_the_datagram(self):
        real = log_of("restart")
        failed = [line.replace(b" D ZARN_BRIDGE_D: kernel_thread() : write(17) to Appl",
                               b" E ZARN_BRIDGE_D: kernel_thread() : write(-1) error = 32 : "
                               b"Broken pipe") for line in real]
        s, full = summary(failed), summary(real)
        self.assertEqual({"chunks": 1, "bytes": 17}, s["dropped"]["down"]["write_failed"])
        self.assertEqual(full["delivered"]["down"]["bytes"] - 17, s["delivered"]["down"]["bytes"])
        self.assertEqual(1, s["errors"]["kernel_thread() : write(-1) error = 32 : Broken pipe"])

    def test_logging_off_says_what_it_cannot_know(self):
        real = log_of("restart")
        errors = [line for line in real if b" E ZARN_BRIDGE_D: " in line]
        s, full = summary(errors), summary(real)
        self.assertEqual(("off", None, None), (s["logging"], s["chunks_up"], s["bytes_down"]))
        self.assertEqual(full["errors"], s["errors"])
        self.assertEqual((full["sessions"], full["reopens"]), (s["sessions"], s["reopens"]))
        self.assertEqual([None] * s["reopens"], s["reopen_gaps_s"])
        self.assertEqual(1, s["dropped"]["up"]["send_failed"]["chunks"])
        self.assertIn("debug logging was off", " ".join(s["unknown"]))

    def test_no_line_of_the_daemon(self):
        result = run(stdin=threadtime(1, "init", "ZARN_BRIDGE is not a tag here"))
        self.assertEqual(2, result.returncode)
        self.assertIn(b"no line of zarnbridged", result.stderr)

    def test_follow_prints_entries_as_they_come(self):
        real = log_of("main-job")
        first = next(i for i, line in enumerate(real) if b"Time=" in line and b"appl_thread(1)" in line)
        tool = subprocess.Popen([TOOL, "--follow"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        tool.stdin.write(b"".join(real[:first + 1]))
        tool.stdin.flush()
        seen = b""
        while b"hello modem|" not in seen and select.select([tool.stdout], [], [], 10)[0]:
            seen += os.read(tool.stdout.fileno(), 65536)
        self.assertIn(b"11 bytes  client -> modem  sent to the modem", seen)
        self.assertIsNone(tool.poll())
        tool.stdin.write(b"".join(real[first + 1:]))
        rest = tool.communicate()[0]
        self.assertIn(b"client sessions: 1", rest)


if __name__ == "__main__":
    unittest.main()
