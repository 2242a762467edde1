// The real daemon in the device with the simulated modem: the fixture that
// the modem-side and application-side scenarios share.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_support.h"
#include "sim_modem.h"
#include "support/sandbox.h"
#include "support/syscall_names.h"

extern std::string gSandboxSkipReason;

using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 public:
  void SetUp() override {
    if (!gSandboxSkipReason.empty()) GTEST_SKIP() << gSandboxSkipReason;
  }

  void TearDown() override {
    // Rows of the failure matrix, for the report; only what the test saw.
    for (const auto &row : report_) {
      std::cout << row.first << " | " << row.second << (HasFailure() ? " | FAILED |" : " |")
                << "\n";
    }
    if (daemon_) {
      EXPECT_EQ("", sanitizer_report(daemon_->log()));
      if (HasFailure()) std::cout << "--- daemon log ---\n" << daemon_->log() << "---\n";
    }
  }

  sim::SimModem &start_modem(bool echo = false) {
    modem_ = std::make_unique<sim::SimModem>();
    modem_->set_echo(echo);
    return *modem_;
  }

  Daemon &start_daemon(DaemonOptions options = {}) {
    daemon_ = std::make_unique<Daemon>(std::move(options));
    return *daemon_;
  }

  // The limits below guard against a hang; they bound nothing the daemon
  // promises. Its own sleeps before the channel are 8 s, but a TSan daemon
  // in a device that shares a loaded host with three other cases has taken
  // over 25 s to get there.
  static constexpr std::chrono::seconds kChannelGuard{60};

  // The modem worker has its channel, and its link watch, which it opens
  // right after the first channel (so that counts of the daemon's
  // descriptors taken now hold).
  bool channel_open(std::chrono::milliseconds limit = kChannelGuard) {
    return daemon_->wait_for_line("kernel_thread() : open() in", limit) && link_watch_open();
  }

  // The channel socket exists, as the kernel lists it, and the link watch;
  // for runs with logging off, where there is no line to wait for.
  bool channel_bound(std::chrono::milliseconds limit = kChannelGuard) {
    if (!wait_until([] { return channel_socket_inode() != 0; }, limit)) {
      ADD_FAILURE() << "no socket holds resource 58";
      return false;
    }
    return link_watch_open();
  }

  bool link_watch_open() {
    if (wait_until([&] { return holds_link_watch(daemon_->pid()); }, 15s)) return true;
    ADD_FAILURE() << "the daemon holds no link watch";
    return false;
  }

  // The payloads of these frames, one after another.
  static Bytes concat(const std::vector<sim::Frame> &frames) {
    Bytes all;
    for (const auto &f : frames) all.insert(all.end(), f.payload.begin(), f.payload.end());
    return all;
  }

  // A client connected and accepted by the application worker.
  std::unique_ptr<Client> connect_client(int accepted_before = 0) {
    auto client = std::make_unique<Client>();
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(daemon_->wait_for_line("appl_thread() : server_sockfd accept ---", 10s,
                                       accepted_before + 1));
    // The line comes before the hand-over to the modem worker; a datagram in
    // between is dropped as if no client were there.
    EXPECT_TRUE(wait_until([&] { return holds_published_client(daemon_->pid()); }, 10s))
        << "the accepted client never became non-blocking";
    return client;
  }

  // The error lines a client that leaves may cause: its end of stream, one
  // per client (a reset when it left bytes unread), and a write of a
  // datagram that met it on its way out.
  static bool is_client_end(const std::string &text) {
    return text == "appl_thread() : read error = 0 : Success" ||
           text == "appl_thread() : read error = 104 : Connection reset by peer";
  }
  static bool is_write_to_a_leaving_client(const std::string &text) {
    return text == "kernel_thread() : write(-1) error = 32 : Broken pipe" ||
           text == "kernel_thread() : write(-1) error = 104 : Connection reset by peer";
  }

  std::vector<LogLine> lines() const { return daemon_->lines(); }
  int count(const std::string &needle) const { return count_containing(lines(), needle); }

  // Index of the first line containing needle at or after `from`; -1 if none.
  int find(const std::string &needle, int from = 0) const {
    if (!check_needle(needle)) return -1;
    const auto all = lines();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Sends SIGUSR1 to one thread of the daemon.
  void signal_thread(pid_t tid) {
    ASSERT_EQ(0, syscall(SYS_tgkill, daemon_->pid(), tid, SIGUSR1)) << "tgkill " << tid;
  }

  // True while the main thread is still held in the call that creates the
  // application worker: neither that worker nor its signal handler exists.
  bool application_worker_held_back() { return waiting_in(daemon_->pid(), {kCloneNumber}); }

  bool took_sigusr1(pid_t tid) const { return ::took_sigusr1(daemon_->pid(), tid); }

  // True while the thread waits in select (pselect6 under glibc).
  bool waiting_in_select(pid_t tid) { return waiting_in(tid, {SYS_pselect6}); }

  // True while the application worker waits for a client. Its line comes
  // before its flag test, so a signal that must interrupt accept waits for this.
  bool application_worker_in_accept() {
    return waiting_in(worker_tid("appl_thread"), {SYS_accept, SYS_accept4});
  }

  // True while the thread waits in one of these system calls.
  bool waiting_in(pid_t tid, std::initializer_list<long> calls) {
    return ::waiting_in(daemon_->pid(), tid, calls);
  }

  // The first line containing needle, as the log has it ("E text"), or
  // "(no line)".
  std::string seen(const std::string &needle, int from = 0) const {
    const int at = find(needle, from);
    if (at < 0) return "(no line)";
    const LogLine line = lines()[static_cast<size_t>(at)];
    return std::string(1, line.priority) + " " + line.text;
  }

  // A row of the failure matrix: the fault, the line the daemon wrote for it,
  // what followed, and whether that is the behaviour as designed or as an
  // issue mended it.
  void matrix_row(const std::string &fault, const std::string &needle, const std::string &followed,
                  const std::string &basis = "as designed") {
    report_.emplace_back("MATRIX",
                         fault + " | `" + seen(needle) + "` | " + followed + " | " + basis);
  }

  // A row of the table of odd inputs: what was tried and what happened.
  void input_row(const std::string &input, const std::string &outcome) {
    report_.emplace_back("INPUT", input + " | " + outcome);
  }

  pid_t worker_tid(const std::string &name) {
    for (const auto &line : lines()) {
      if (line.text == name + "(" + std::to_string(line.tid) + ")") return line.tid;
    }
    return -1;
  }

  std::unique_ptr<sim::SimModem> modem_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::pair<std::string, std::string>> report_;
};
