// The real daemon in the device with the simulated modem: the fixture that
// the modem-side and application-side scenarios share.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_support.h"
#include "sim_modem.h"
#include "support/sandbox.h"

extern std::string gSandboxSkipReason;

using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 public:
  void SetUp() override {
    if (!gSandboxSkipReason.empty()) GTEST_SKIP() << gSandboxSkipReason;
  }

  void TearDown() override {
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

  // The modem worker has its channel.
  bool channel_open(std::chrono::milliseconds limit = 25s) {
    return daemon_->wait_for_line("kernel_thread() : open() in", limit);
  }

  // A client connected and accepted by the application worker.
  std::unique_ptr<Client> connect_client(int accepted_before = 0) {
    auto client = std::make_unique<Client>();
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(daemon_->wait_for_line("appl_thread() : server_sockfd accept ---", 10s,
                                       accepted_before + 1));
    return client;
  }

  std::vector<LogLine> lines() const { return daemon_->lines(); }
  int count(const std::string &needle) const { return count_containing(lines(), needle); }

  // Index of the first line containing needle at or after `from`; -1 if none.
  int find(const std::string &needle, int from = 0) const {
    const auto all = lines();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Sends SIGUSR1 to one thread of the daemon.
  void signal_thread(pid_t tid) { syscall(SYS_tgkill, daemon_->pid(), tid, SIGUSR1); }

  // True while the thread waits in select (pselect6 under glibc).
  bool waiting_in_select(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(daemon_->pid()) + "/task/" + std::to_string(tid) +
                     "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_select || number == SYS_pselect6;
  }

  pid_t worker_tid(const std::string &name) {
    for (const auto &line : lines()) {
      if (line.text == name + "(" + std::to_string(line.tid) + ")") return line.tid;
    }
    return -1;
  }

  std::unique_ptr<sim::SimModem> modem_;
  std::unique_ptr<Daemon> daemon_;
};
