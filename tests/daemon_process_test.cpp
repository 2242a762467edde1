// The real daemon binary: start-up delay, privilege drop, signals and the
// supervised stop, each run in its own mount namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/sandbox.h"
#include "support/syscall_names.h"

extern std::string gSandboxSkipReason;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define REQUIRE_SANDBOX()                                                \
  do {                                                                   \
    if (!gSandboxSkipReason.empty()) GTEST_SKIP() << gSandboxSkipReason; \
  } while (0)

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both workers have installed their handlers once each has logged the line
// that follows its installation.
bool wait_for_set_up(Daemon &daemon) {
  return daemon.wait_for_line("appl_thread() : accept -----------------", 15s) &&
         daemon.wait_for_line("open_phonet: channel 58", 15s);
}

TEST(Daemon, NothingRunsOrListensDuringTheFirstFiveSeconds) {
  REQUIRE_SANDBOX();
  const auto start = Clock::now();
  Daemon daemon;
  const pid_t pid = daemon.pid();
  // Sampled across the delay, up to shortly before its end.
  while (seconds_since(start) < 4.5) {
    EXPECT_EQ(1U, daemon.threads().size());
    EXPECT_EQ(-1, connect_bridge());
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(daemon.log().empty()) << daemon.log();
  ASSERT_TRUE(daemon.wait_for_line("zarnbridged/gZarnBridgedLog=1", 10s));
  // From a stamp taken before the exec to the first line's own stamp: the
  // daemon's wait, and at most a few ms of the exec with it.
  const LogLine first = daemon.lines().front();
  const long delay_ms = ms_between(ms_of_day(daemon.exec_time()), first.ms);
  EXPECT_GE(delay_ms, 4900) << first.text;
  std::cout << "first line " << delay_ms << " ms after the exec\n";
  ASSERT_TRUE(wait_for_set_up(daemon)) << daemon.log();
  const auto workers = worker_tids(daemon);
  ASSERT_EQ(2U, workers.size()) << daemon.log();
  const auto now_running = daemon.threads();
  for (pid_t tid : workers) {
    EXPECT_NE(now_running.end(), std::find(now_running.begin(), now_running.end(), tid));
  }
  const int client = connect_bridge();
  EXPECT_GE(client, 0);
  close(client);
  EXPECT_EQ(pid, daemon.pid());
}

// Started as init starts it (user root, group system, no supplementary
// group), it changes only its user: the groups stay as init gave them.
TEST(Daemon, AllThreadsRunAsSystemUserWithTheFiveCapabilities) {
  REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(wait_for_set_up(daemon)) << daemon.log();
  // The main thread and the two workers, which name their thread ids.
  std::vector<pid_t> tids = worker_tids(daemon);
  tids.push_back(daemon.pid());
  ASSERT_EQ(3U, tids.size()) << daemon.log();
  for (pid_t tid : tids) {
    SCOPED_TRACE("thread " + std::to_string(tid));
    EXPECT_EQ("1000\t1000\t1000\t1000", task_status_field(daemon.pid(), tid, "Uid"));
    EXPECT_EQ("1000\t1000\t1000\t1000", task_status_field(daemon.pid(), tid, "Gid"));
    EXPECT_EQ("", task_status_field(daemon.pid(), tid, "Groups"));
    EXPECT_EQ("0000000000603002", task_status_field(daemon.pid(), tid, "CapEff"));
    EXPECT_EQ("0000000000603002", task_status_field(daemon.pid(), tid, "CapPrm"));
    EXPECT_EQ("0000000000000000", task_status_field(daemon.pid(), tid, "CapInh"));
    EXPECT_EQ("0000000000000000", task_status_field(daemon.pid(), tid, "CapAmb"));
  }
}

TEST(Daemon, LogSwitchIsReadBeforePrivilegesAreDropped) {
  REQUIRE_SANDBOX();
  Daemon daemon(
      traced({"-s", "200", "-e", std::string("trace=write,capset,prctl,") + kSetuidCall}));
  ASSERT_TRUE(wait_for_set_up(daemon)) << daemon.log();
  const std::string trace = daemon.strace_output();
  const auto switch_line = trace.find("zarnbridged/gZarnBridgedLog=1");
  const auto keepcaps = trace.find("prctl(PR_SET_KEEPCAPS, 1");
  const auto setuid_call = trace.find(std::string(kSetuidCall) + "(1000)");
  const auto capset_call = trace.find("capset({version=_LINUX_CAPABILITY_VERSION_1, pid=0}");
  ASSERT_NE(std::string::npos, switch_line) << trace;
  ASSERT_NE(std::string::npos, keepcaps) << trace;
  ASSERT_NE(std::string::npos, setuid_call) << trace;
  ASSERT_NE(std::string::npos, capset_call) << trace;
  EXPECT_LT(switch_line, keepcaps);
  EXPECT_LT(keepcaps, setuid_call);
  EXPECT_LT(setuid_call, capset_call);
  EXPECT_NE(std::string::npos,
            trace.find("effective=1<<CAP_DAC_OVERRIDE|1<<CAP_NET_ADMIN|1<<CAP_NET_RAW|"
                       "1<<CAP_SYS_ADMIN|1<<CAP_SYS_BOOT",
                       capset_call))
      << trace;
}

TEST(Daemon, LoggingOffWritesOnlyErrorLines) {
  REQUIRE_SANDBOX();
  Daemon daemon(with_logging("0"));
  // On a host without Phonet every open attempt logs errors.
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : need to reopen # 1", 15s)) << daemon.log();
  for (const auto &line : daemon.lines()) {
    EXPECT_EQ('E', line.priority) << line.text;
  }
}

TEST(Daemon, SigusrDuringTheStartDelayEndsTheProcessByDefault) {
  REQUIRE_SANDBOX();
  Daemon daemon;
  daemon.pid();
  std::this_thread::sleep_for(1s);
  daemon.signal(SIGUSR1);
  const int status = daemon.wait_exit(3s);
  ASSERT_NE(-1, status);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGUSR1, WTERMSIG(status));
  EXPECT_TRUE(daemon.log().empty()) << daemon.log();
}

TEST(Daemon, SigusrAfterBothHandlersClearsOneFlagAndTheDaemonGoesOn) {
  REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(wait_for_set_up(daemon)) << daemon.log();
  for (int i = 0; i < 20; ++i) {
    daemon.signal(SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  // Two supervision periods and then some: the loop must still be running.
  EXPECT_EQ(-1, daemon.wait_exit(5s)) << daemon.log();
  EXPECT_EQ(0, count_containing(daemon.lines(), "Stop ---"));
}

// The cycle "start; stop; start" makes on a device: init makes the socket
// and hands it over, kills the daemon with SIGKILL, removes the file when it
// reaps the process, and makes a fresh one for the next start. The daemon
// serves through what it was given and leaves the file alone.
TEST(Daemon, ServesThroughTheSocketInitHandsOverAcrossAKillAndRestart) {
  REQUIRE_SANDBOX();
  fresh_tmpfs("/dev/socket");
  for (int start = 1; start <= 2; ++start) {
    DaemonOptions as_init = traced({"-e", "trace=bind,unlink,unlinkat,chmod,fchmodat,chown"});
    as_init.fresh_socket_dir = false;
    as_init.init_socket = true;
    Daemon daemon(as_init);
    struct stat made {};
    ASSERT_EQ(0, stat("/dev/socket/zarnbrd", &made));
    ASSERT_TRUE(wait_for_set_up(daemon)) << daemon.log();
    const int client = connect_bridge();
    ASSERT_GE(client, 0) << "start " << start;
    ASSERT_EQ(5, write(client, "hello", 5));
    EXPECT_TRUE(daemon.wait_for_line("appl_thread() : read(5) : hello", 5s)) << daemon.log();
    close(client);
    struct stat served {};
    ASSERT_EQ(0, stat("/dev/socket/zarnbrd", &served));
    EXPECT_EQ(made.st_ino, served.st_ino);
    EXPECT_EQ(0660U, served.st_mode & 07777);
    EXPECT_EQ(1000U, served.st_uid);
    EXPECT_EQ(1001U, served.st_gid);
    const std::string calls = daemon.strace_output();
    EXPECT_EQ(std::string::npos, calls.find("AF_UNIX")) << calls;
    EXPECT_EQ(std::string::npos, calls.find("zarnbrd")) << calls;
    daemon.signal(SIGKILL);
    ASSERT_NE(-1, daemon.wait_exit(5s));
    ASSERT_EQ(0, unlink("/dev/socket/zarnbrd"));
  }
}

TEST(Daemon, BothFlagsClearedStopsApplicationThenModemAndExitsZero) {
  REQUIRE_SANDBOX();
  // Holding back the application worker's creation keeps the window between
  // the two handler installations open for 3 s.
  auto strace = hold_back_application_worker(3000000);
  ASSERT_FALSE(strace.empty());
  // exit_group with its time of day: the end of the process, stamped as the
  // daemon's log lines are.
  strace.insert(strace.begin(),
                {"-tt", "-e", std::string("trace=") + kCloneCall + ",rt_sigaction,exit_group"});
  Daemon daemon(traced(strace));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread(", 15s)) << daemon.log();
  ASSERT_TRUE(wait_until([&] { return catches_sigusr1(daemon.pid()); }, 5s));
  // Each signal goes to a worker waiting in a blocking call, which runs the
  // handler at once even where a sanitizer defers a signal taken outside
  // one (by the main thread, inside thread creation or between its sleeps)
  // until its next call, when another handler may be the installed one.
  // First the modem worker, asleep before its next open.
  const auto workers = worker_tids(daemon);
  ASSERT_EQ(1U, workers.size()) << daemon.log();
  ASSERT_TRUE(wait_until([&] { return waiting_in(daemon.pid(), workers[0], kSleepCalls); }, 10s));
  ASSERT_EQ(0, syscall(SYS_tgkill, daemon.pid(), workers[0], SIGUSR1));
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(daemon.pid(), workers[0]); }, 10s));
  // No application worker yet, so the handler was the modem worker's: its
  // flag is the one cleared.
  ASSERT_EQ(0, count_containing(daemon.lines(), "appl_thread("));

  // Its handler is in place once it logs the line after the installation.
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 20s)) << daemon.log();
  const auto both = worker_tids(daemon);
  ASSERT_EQ(2U, both.size()) << daemon.log();
  ASSERT_TRUE(wait_until(
      [&] {
        return waiting_in(daemon.pid(), both[1], {SYS_accept, SYS_accept4});
      },
      10s));
  // Then the application worker, in accept: its handler, installed last,
  // clears its flag.
  ASSERT_EQ(0, syscall(SYS_tgkill, daemon.pid(), both[1], SIGUSR1));

  // The limits here only guard against a hang; the bounds are taken between
  // the daemon's own stamps below.
  const int status = daemon.wait_exit(15s);
  ASSERT_NE(-1, status) << daemon.log() << daemon.strace_output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  const auto lines = daemon.lines();
  auto line_of = [&](const std::string &text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const LogLine &l) { return l.text == text; });
  };
  const auto interrupted = line_of("appl_thread() : accept error = 4 : Interrupted system call");
  const auto appl_stop = line_of("ApplThread_Stop ---");
  const auto kernel_stop = line_of("KernelThread_Stop ---");
  ASSERT_NE(lines.end(), interrupted) << daemon.log();
  ASSERT_NE(lines.end(), appl_stop) << daemon.log();
  ASSERT_NE(lines.end(), kernel_stop) << daemon.log();
  EXPECT_LT(appl_stop - lines.begin(), kernel_stop - lines.begin());
  // The supervision loop sees both flags within one period of 2 s; the
  // margin is for its sleep ending late on a busy host.
  const long stop_ms = ms_between(interrupted->ms, appl_stop->ms);
  EXPECT_LE(stop_ms, 2000 + 500);
  // The process ends after at most the bounded wait of 2 s for a modem
  // worker that is still retrying its open, and the same margin.
  std::istringstream trace(daemon.strace_output());
  long exit_ms = -1;
  for (std::string line; std::getline(trace, line);) {
    const auto at = line.find(" exit_group(");
    if (at != std::string::npos) exit_ms = ms_of_clock_text(line.substr(line.find(' ') + 1));
  }
  ASSERT_GE(exit_ms, 0) << daemon.strace_output();
  const long end_ms = ms_between(kernel_stop->ms, exit_ms);
  EXPECT_LE(end_ms, 2000 + 500);
  std::cout << "stop line " << stop_ms << " ms after the signal was taken; exit " << end_ms
            << " ms after the modem worker's stop line\n";
}

}  // namespace
