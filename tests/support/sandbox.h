// Running the real daemon in a private mount namespace: a fresh tmpfs over
// /dev/socket and over the property directory for every run, so that tests
// touch nothing of the host's and can run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "log_lines.h"

// Empty when this process may use namespaces, else why not.
std::string sandbox_unavailable_reason();

// Moves this (still single-threaded) process into a private mount namespace
// and, with network, a network namespace of its own with loopback up.
// Returns false, with the reason, when that is not possible.
bool enter_private_namespaces(bool network, std::string *why);

// Mounts an empty tmpfs at dir (created if missing), replacing any earlier one.
void fresh_tmpfs(const std::string &dir);

// Calls check every 10 ms until it is true or the time is up.
bool wait_until(const std::function<bool()> &check, std::chrono::milliseconds limit);

struct DaemonOptions {
  // Content of the "persist.vendor.zarn.logging.enabled" file; empty = no file.
  std::string logging = "1";
  // When non-empty, run the daemon under strace with these arguments
  // (strace's own output goes to strace_output()).
  std::vector<std::string> strace;
  // Descriptors to close in the child before exec (0, 1, 2 for instance).
  std::vector<int> close_fds;
  // Runs after the fresh mounts, before the daemon starts.
  std::function<void()> prepare;
  // When >= 0, the daemon starts as this user and group (no supplementary
  // groups), without root's rights. Otherwise it starts as init starts the
  // service: user root, group system (1000), no supplementary groups.
  int run_as = -1;
  // False to keep /dev/socket as an earlier daemon left it.
  bool fresh_socket_dir = true;
  // True to make the client socket as init's "socket zarnbrd stream 0660
  // system radio" does (bound, owner, mode) and hand it over in
  // ANDROID_SOCKET_zarnbrd.
  bool init_socket = false;
};

// Options for a daemon under strace with these arguments.
DaemonOptions traced(std::vector<std::string> strace_args, std::string logging = "1");
// Options for a daemon with this log switch value.
DaemonOptions with_logging(std::string logging);

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // The daemon's own pid (not strace's).
  pid_t pid();
  // The wall clock just before the exec of the daemon (or of strace around
  // it): no later than the moment the daemon began.
  std::chrono::system_clock::time_point exec_time() const { return exec_time_; }
  std::string log() const;
  std::vector<LogLine> lines() const { return parse_log(log()); }
  std::string strace_output() const;
  // Waits for a log line containing needle, at least `count` of them.
  bool wait_for_line(const std::string &needle, std::chrono::milliseconds limit, int count = 1);
  // Waits for the process to end; returns its wait status or -1 on time-out.
  int wait_exit(std::chrono::milliseconds limit);
  bool running();
  void signal(int signo);
  // Threads of the daemon, by /proc.
  std::vector<pid_t> threads();
  // Open descriptors of the daemon, by /proc.
  int descriptor_count();

 private:
  pid_t child_ = -1;  // the daemon, or strace around it
  std::chrono::system_clock::time_point exec_time_{};
  pid_t daemon_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string dir_;
};

// Field of /proc/PID/task/TID/status, value only (for instance "CapEff").
std::string task_status_field(pid_t pid, pid_t tid, const std::string &field);

// Connects to /dev/socket/zarnbrd; -1 on failure.
int connect_bridge();

// Path of the daemon binary under test.
std::string daemon_path();

// Main's clone3 calls before the workers run, as a dry run under strace
// counts them: one per worker, plus any of a sanitizer runtime. The last one
// creates the application worker. -1 if the dry run failed.
int main_thread_clone_calls();
// How often the main thread makes this system call up to the workers'
// start, by a dry run under strace; -1 if the dry run failed.
int main_thread_calls(const std::string &call);

// strace arguments that hold back the application worker's creation by
// delay_us, so that a SIGUSR1 can land between the two workers' handler
// installations.
std::vector<std::string> hold_back_application_worker(int delay_us);

// True once the process has a handler for SIGUSR1.
bool catches_sigusr1(pid_t pid);

// True once the thread has taken a SIGUSR1 sent to it and run its handler:
// the signal is no longer pending and the thread sleeps again (or has
// ended), which it cannot do between taking a signal and entering the
// handler. The handler that ran is the one installed when it was taken.
bool took_sigusr1(pid_t pid, pid_t tid);

// True while the thread waits in one of these system calls.
bool waiting_in(pid_t pid, pid_t tid, std::initializer_list<long> calls);

// The worker threads, by the thread ids their greeting lines name.
std::vector<pid_t> worker_tids(const Daemon &daemon);

// Lines of a sanitizer report in the daemon's log, if any.
std::string sanitizer_report(const std::string &log);
