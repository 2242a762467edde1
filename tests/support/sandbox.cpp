#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "syscall_names.h"

constexpr int kSystemId = 1000;

#ifndef ZARN_PROPERTY_DIR
#define ZARN_PROPERTY_DIR "/data/property"
#endif

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void mkdir_p(const std::string &dir) {
  std::string partial;
  std::stringstream ss(dir);
  std::string piece;
  while (std::getline(ss, piece, '/')) {
    if (piece.empty()) continue;
    partial += "/" + piece;
    mkdir(partial.c_str(), 0755);
  }
}

// Under the emulated device's SELinux policy (tools/device/selinux) the file
// named by ZARN_SANDBOX_LABELS holds "PATH CONTEXT" lines: the labels the
// platform gives the sandbox's files, and under "sockcreate" the domain init
// creates the service's socket in. "" when there is no such line.
std::string sandbox_label(const std::string &key) {
  const char *labels = getenv("ZARN_SANDBOX_LABELS");
  std::ifstream in(labels != nullptr ? labels : "");
  std::string path, context;
  while (in >> path >> context) {
    if (path == key) return context;
  }
  return "";
}

// Labels the listed files that exist, as the platform's file_contexts and
// property_contexts would.
void label_sandbox() {
  const char *labels = getenv("ZARN_SANDBOX_LABELS");
  if (labels == nullptr) return;
  std::ifstream in(labels);
  std::string path, context;
  while (in >> path >> context) {
    if (access(path.c_str(), F_OK) != 0) continue;
    if (lsetxattr(path.c_str(), "security.selinux", context.c_str(), context.size() + 1, 0) != 0) {
      throw std::runtime_error("labelling " + path + ": " + strerror(errno));
    }
  }
}

// The calling thread's label for what it creates next ("fscreate",
// "sockcreate"); "" clears it.
void set_create_context(const std::string &attr, const std::string &context) {
  std::ofstream out("/proc/thread-self/attr/" + attr);
  out << (context.empty() ? "\n" : context) << std::flush;
  if (!out) throw std::runtime_error("setting " + attr + " to " + context);
}

// What init does for the socket option before it starts the service.
int make_init_socket() {
  const std::string domain = sandbox_label("sockcreate");
  const std::string file_label = sandbox_label("/dev/socket/zarnbrd");
  if (!domain.empty()) set_create_context("sockcreate", domain);
  if (!file_label.empty()) set_create_context("fscreate", file_label);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/socket/zarnbrd");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      chown(address.sun_path, 1000, 1001) != 0 || chmod(address.sun_path, 0660) != 0) {
    throw std::runtime_error(std::string("making the init socket: ") + strerror(errno));
  }
  if (!domain.empty()) set_create_context("sockcreate", "");
  if (!file_label.empty()) set_create_context("fscreate", "");
  return fd;
}

}  // namespace

std::string sandbox_unavailable_reason() {
  if (geteuid() != 0) {
    return "needs root: the daemon starts as root, drops to user 1000 and needs private "
           "mounts over /dev/socket and the property directory";
  }
  return "";
}

bool enter_private_namespaces(bool network, std::string *why) {
  if (geteuid() != 0) {
    *why = sandbox_unavailable_reason();
    return false;
  }
  if (unshare(CLONE_NEWNS | (network ? CLONE_NEWNET : 0)) != 0) {
    *why = std::string("unshare of mount") + (network ? " and network" : "") +
           " namespaces failed: " + strerror(errno);
    return false;
  }
  if (network && system("ip link set lo up") != 0) {
    *why = "could not bring loopback up in the new network namespace";
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private failed: ") + strerror(errno);
    return false;
  }
  return true;
}

void fresh_tmpfs(const std::string &dir) {
  mkdir_p(dir);
  while (umount2(dir.c_str(), MNT_DETACH) == 0) {
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error("mount tmpfs on " + dir + ": " + strerror(errno));
  }
}

bool wait_until(const std::function<bool()> &check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time is read before the check, so the last check comes after the
    // limit: a test held up by a busy host cannot miss a state already reached.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (check()) return true;
    if (late) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string daemon_path() {
  const char *override_path = getenv("ZARN_DAEMON");
  return override_path != nullptr ? override_path : ZARN_DAEMON_PATH;
}

DaemonOptions traced(std::vector<std::string> strace_args, std::string logging) {
  DaemonOptions options;
  options.logging = std::move(logging);
  options.strace = std::move(strace_args);
  return options;
}

DaemonOptions with_logging(std::string logging) {
  DaemonOptions options;
  options.logging = std::move(logging);
  return options;
}

Daemon::Daemon(DaemonOptions options) {
  if (options.fresh_socket_dir) fresh_tmpfs("/dev/socket");
  fresh_tmpfs(ZARN_PROPERTY_DIR);
  if (!options.logging.empty()) {
    std::ofstream(std::string(ZARN_PROPERTY_DIR) + "/persist.vendor.zarn.logging.enabled")
        << options.logging;
  }
  label_sandbox();
  if (options.prepare) options.prepare();
  char dir[] = "/tmp/zarn-daemon-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = dir;
  const std::string log_path = dir_ + "/daemon.log";
  const std::string strace_path = dir_ + "/strace.out";

  std::vector<std::string> args;
  if (!options.strace.empty()) {
    args = {"strace", "-f", "-qq", "-o", strace_path};
    args.insert(args.end(), options.strace.begin(), options.strace.end());
  }
  args.push_back(daemon_path());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Under the device's policy every daemon is started as init starts it.
  const bool as_init_service = !sandbox_label("sockcreate").empty();
  const int init_socket = options.init_socket || as_init_service ? make_init_socket() : -1;
  std::string handed_over = "ANDROID_SOCKET_zarnbrd=" + std::to_string(init_socket);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // Closed on exec: until then the child is a copy of this process (under TSan with the
  // runtime's own thread), which a case sampling the daemon's threads must never see.
  int exec_gate[2];
  if (pipe2(exec_gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  child_ = fork();
  if (child_ == 0) {
    close(exec_gate[0]);
    dup2(log_fd, STDERR_FILENO);
    close(log_fd);
    if (as_init_service) {
      // init gives a service /dev/null for its standard input and output.
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
    // The daemon reads only the socket init hands over; give it nothing else but what a sanitized
    // build's runtime needs: no leak check under ptrace, where it cannot
    // work, and no pause of a second at exit, which would blur exit times.
    char no_leak_check[] = "ASAN_OPTIONS=detect_leaks=0";
    char no_exit_pause[] = "TSAN_OPTIONS=atexit_sleep_ms=0";
    char *env[] = {no_exit_pause, no_leak_check, nullptr, nullptr};
    if (options.strace.empty()) env[1] = nullptr;
    if (init_socket >= 0) (env[1] == nullptr ? env[1] : env[2]) = handed_over.data();
    for (int fd : options.close_fds) close(fd);
    // Small pages only, kept across exec: khugepaged may otherwise fold a
    // stack's few touched pages into one 2 MB page at a moment of its own,
    // which a case watching the daemon's memory would take for a leak.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    // init's "user root" and "group system" for the service.
    const auto group = static_cast<gid_t>(options.run_as >= 0 ? options.run_as : kSystemId);
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0) _exit(126);
    if (options.run_as >= 0 && setuid(static_cast<uid_t>(options.run_as)) != 0) _exit(126);
    // The last thing before the exec, so that the daemon's start cannot
    // come before this stamp.
    const auto now = std::chrono::system_clock::now();
    if (write(exec_gate[1], &now, sizeof(now)) != sizeof(now)) _exit(125);
    execvpe(argv[0], argv.data(), env);
    _exit(127);
  }
  close(exec_gate[1]);
  // The stamp, then end of file at the exec.
  char stamp[sizeof(exec_time_)];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(exec_gate[0], stamp + got, sizeof(stamp) - got);
    if (n > 0) got += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EINTR) || got == sizeof(stamp)) break;
  }
  if (got == sizeof(stamp)) memcpy(&exec_time_, stamp, sizeof(stamp));
  char rest = 0;
  while (read(exec_gate[0], &rest, 1) == -1 && errno == EINTR) {
  }
  close(exec_gate[0]);
  close(log_fd);
  if (init_socket >= 0) close(init_socket);
  if (options.strace.empty()) daemon_ = child_;
}

Daemon::~Daemon() {
  if (!reaped_) {
    // The daemon first: strace, killed, would leave its tracee running.
    if (pid() > 0) kill(daemon_, SIGKILL);
    if (wait_exit(std::chrono::seconds(5)) == -1) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  std::remove((dir_ + "/daemon.log").c_str());
  std::remove((dir_ + "/strace.out").c_str());
  rmdir(dir_.c_str());
}

pid_t Daemon::pid() {
  if (daemon_ <= 0) {
    // Under strace the daemon is strace's only child.
    wait_until(
        [&] {
          std::istringstream in(read_file("/proc/" + std::to_string(child_) + "/task/" +
                                          std::to_string(child_) + "/children"));
          pid_t p = 0;
          if (in >> p) daemon_ = p;
          return daemon_ > 0;
        },
        std::chrono::seconds(5));
  }
  return daemon_;
}

std::string Daemon::log() const { return read_file(dir_ + "/daemon.log"); }

std::string Daemon::strace_output() const { return read_file(dir_ + "/strace.out"); }

bool Daemon::wait_for_line(const std::string &needle, std::chrono::milliseconds limit, int count) {
  if (!check_needle(needle)) return false;
  return wait_until([&] { return count_containing(lines(), needle) >= count; }, limit);
}

int Daemon::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  const bool ended = wait_until(
      [&] {
        int status = 0;
        if (waitpid(child_, &status, WNOHANG) == child_) {
          reaped_ = true;
          status_ = status;
        }
        return reaped_;
      },
      limit);
  return ended ? status_ : -1;
}

bool Daemon::running() { return wait_exit(std::chrono::milliseconds(0)) == -1; }

void Daemon::signal(int signo) { kill(pid(), signo); }

std::vector<pid_t> Daemon::threads() {
  std::vector<pid_t> tids;
  DIR *dir = opendir(("/proc/" + std::to_string(pid()) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return tids;
}

int Daemon::descriptor_count() {
  int n = 0;
  DIR *dir = opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::string task_status_field(pid_t pid, pid_t tid, const std::string &field) {
  std::istringstream in(
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      const auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

int connect_bridge() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/socket/zarnbrd");
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int main_thread_clone_calls() { return main_thread_calls(kCloneCall); }

int main_thread_calls(const std::string &call) {
  Daemon dry(traced({"-e", "trace=" + call}));
  if (!dry.wait_for_line("appl_thread(", std::chrono::seconds(20))) return -1;
  // strace writes a call's line only once the call has returned and strace
  // has caught up, which on a loaded machine can come after the new worker's
  // greeting: count once strace has ended with its killed tracee. The main
  // thread makes none of these calls after the workers' start.
  const pid_t main_thread = dry.pid();
  dry.signal(SIGKILL);
  if (dry.wait_exit(std::chrono::seconds(10)) == -1) return -1;
  std::istringstream in(dry.strace_output());
  const std::string main_pid = std::to_string(main_thread);
  std::string line;
  int calls = 0;
  while (std::getline(in, line)) {
    if (line.rfind(main_pid + " ", 0) == 0 && line.find(call + "(") != std::string::npos) ++calls;
  }
  return calls;
}

std::vector<std::string> hold_back_application_worker(int delay_us) {
  const int clones = main_thread_clone_calls();
  if (clones < 2) return {};
  return {"-e", std::string("inject=") + kCloneCall + ":delay_enter=" + std::to_string(delay_us) +
                    ":when=" + std::to_string(clones)};
}

bool catches_sigusr1(pid_t pid) {
  std::istringstream in(task_status_field(pid, pid, "SigCgt"));
  unsigned long long mask = 0;
  in >> std::hex >> mask;
  return (mask & (1ULL << (SIGUSR1 - 1))) != 0;
}

bool took_sigusr1(pid_t pid, pid_t tid) {
  std::istringstream pending(task_status_field(pid, tid, "SigPnd"));
  unsigned long long mask = ~0ULL;
  pending >> std::hex >> mask;
  const std::string state = task_status_field(pid, tid, "State");
  if (state.empty() || state[0] == 'Z' || state[0] == 'X') return true;
  return (mask & (1ULL << (SIGUSR1 - 1))) == 0 && state[0] == 'S';
}

bool waiting_in(pid_t pid, pid_t tid, std::initializer_list<long> calls) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return std::find(calls.begin(), calls.end(), number) != calls.end();
}

std::vector<pid_t> worker_tids(const Daemon &daemon) {
  std::vector<pid_t> tids;
  for (const auto &line : daemon.lines()) {
    if (line.text == "kernel_thread(" + std::to_string(line.tid) + ")" ||
        line.text == "appl_thread(" + std::to_string(line.tid) + ")") {
      tids.push_back(line.tid);
    }
  }
  return tids;
}

std::string sanitizer_report(const std::string &log) {
  std::istringstream in(log);
  std::string line;
  std::string report;
  while (std::getline(in, line)) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos) {
      report += line + "\n";
    }
  }
  return report;
}
