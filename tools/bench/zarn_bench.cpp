// zarn-bench: measures one relay between a client and the simulated modem,
// inside the emulated device, and prints one CSV line per figure:
//   relay,metric,parameter,repetition,value
// Relays: zarnbridged-off, zarnbridged-on (debug logging to a file), socat
// (a generic stream-to-Phonet-datagram relay), direct (no relay: the client
// itself on a Phonet socket set up like the daemon's), zarnbridged-base (the
// daemon of another revision, /opt/zarn/bin/zarnbridged-base, logging off).
//
//   zarn-bench RELAY [--reps N] [--first-rep K] [--idle-seconds S] [--quick]
//              [--rtt-only]
//
// Repetitions are numbered from K (default 1), so that runs of one
// repetition each, taking turns with other relays, number their rounds.
// --idle-seconds 0 leaves out the idle measurement; --rtt-only takes the
// round trips alone.
//
// Run it in fresh mount and network namespaces (zarn-ns): it creates svnet0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
// linux/phonet.h needs struct sockaddr complete.
#include <dirent.h>
#include <linux/phonet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "phonet_channel.h"
#include "sim_modem.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::string gRelay;

void emit(const std::string &metric, const std::string &param, int rep, double value) {
  printf("%s,%s,%s,%d,%.6g\n", gRelay.c_str(), metric.c_str(), param.c_str(), rep, value);
  fflush(stdout);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int connect_unix() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/dev/socket/zarnbrd");
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The relay process and the client's end.
struct Setup {
  pid_t relay = -1;
  int client = -1;
  bool datagram_client = false;
  int port = -1;  // the modem's view: the port of the socket holding resource 58
};

Setup start(const std::string &relay) {
  Setup s;
  if (relay == "direct") {
    s.client = sim::open_channel_like_daemon();
    s.datagram_client = true;
  } else {
    std::vector<std::string> args;
    if (relay == "socat") {
      // The Phonet address without its family: object 0, device 0,
      // resource 0x3A, eleven zero bytes.
      const std::string address = "x00003a0000000000000000000000";
      args = {"socat", "-b", "2051", "UNIX-LISTEN:/dev/socket/zarnbrd",
              "SOCKET-DATAGRAM:35:2:0:" + address + ",bind=" + address +
                  ",so-bindtodevice=svnet0,setsockopt-int=1:33:262144"};
    } else {
      // Every name the switch has had, for a daemon of an older revision.
      for (const char *name :
           {"persist.vendor.zarn.logging.enabled", "persist.zarn.logging.enabled"}) {
        std::ofstream(std::string("/data/property/") + name)
            << (relay == "zarnbridged-on" ? "1" : "0");
      }
      args = {relay == "zarnbridged-base" ? "/opt/zarn/bin/zarnbridged-base"
                                          : "/opt/zarn/bin/zarnbridged"};
    }
    s.relay = fork();
    if (s.relay == 0) {
      const int log = open(relay == "zarnbridged-on" ? "/tmp/zarnbridged.log" : "/dev/null",
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      char preload[] = "LD_PRELOAD=/opt/zarn/lib/alloc_counter.so";
      char *env[] = {preload, nullptr};
      if (relay == "zarnbridged-syscalls" || relay == "zarnbridged-profile") env[0] = nullptr;
      execve(argv[0][0] == '/' ? argv[0] : "/usr/bin/socat", argv.data(), env);
      _exit(127);
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // The daemon opens its channel 3 s after its start; socat only once a
      // client has connected.
      if (relay == "socat" || sim::SimModem::find_channel_port(0ms) >= 0) {
        s.client = connect_unix();
        if (s.client >= 0) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (s.client < 0) throw std::runtime_error("relay did not come up");
  }
  s.port = sim::SimModem::find_channel_port(10s);
  if (s.port < 0) throw std::runtime_error("no socket holds resource 58");
  return s;
}

void client_send(const Setup &s, const uint8_t *data, size_t n) {
  if (s.datagram_client) {
    while (sim::send_to_modem(s.client, data, n) < 0) {
      if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) return;
    }
    return;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = send(s.client, data + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Reads what arrives until `want` bytes or `idle` passes without any.
size_t client_drain(const Setup &s, size_t want, std::chrono::milliseconds idle,
                    Clock::time_point *last) {
  size_t got = 0;
  static uint8_t buffer[65536];
  while (got < want) {
    pollfd p{s.client, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    const ssize_t n = recv(s.client, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    *last = Clock::now();
  }
  return got;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close_paren = stat.rfind(')');
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_field(const std::string &path, const std::string &field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long voluntary_switches(pid_t pid) {
  long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += status_field(dir + "/" + e->d_name + "/status", "voluntary_ctxt_switches");
  }
  closedir(d);
  return total;
}

unsigned long allocations(pid_t pid) {
  std::ifstream in("/tmp/alloc-count." + std::to_string(pid), std::ios::binary);
  unsigned long n = 0;
  in.read(reinterpret_cast<char *>(&n), sizeof(n));
  return n;
}

struct Totals {
  double cpu = 0;
  double bytes = 0;
  double chunks = 0;
};

void uplink(Setup &s, sim::SimModem &modem, size_t size, size_t total, int rep, Totals *t) {
  const Bytes message(size, 0x55);
  modem.clear_received();
  const size_t count = total / size;
  const double cpu0 = s.relay > 0 ? cpu_seconds(s.relay) : 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) client_send(s, message.data(), size);
  // Done when all arrived, or nothing more for half a second.
  size_t seen = 0;
  auto idle_since = Clock::now();
  while (modem.received_bytes() < count * size && Clock::now() - idle_since < 500ms) {
    std::this_thread::sleep_for(5ms);
    if (modem.received_bytes() != seen) {
      seen = modem.received_bytes();
      idle_since = Clock::now();
    }
  }
  const double elapsed = seconds(modem.last_arrival() - start);
  const double bytes = static_cast<double>(modem.received_bytes());
  const double frames = static_cast<double>(modem.received_count());
  emit("uplink_MBps", std::to_string(size), rep, bytes / elapsed / 1e6);
  emit("uplink_datagrams_per_s", std::to_string(size), rep, frames / elapsed);
  emit("uplink_loss", std::to_string(size), rep, 1.0 - bytes / static_cast<double>(count * size));
  if (s.relay > 0) {
    t->cpu += cpu_seconds(s.relay) - cpu0;
    t->bytes += bytes;
    t->chunks += frames;
  }
}

// Offers `count` datagrams at `rate` per second (0: as fast as possible).
// Returns the share lost and the delivered MB/s.
std::pair<double, double> downlink_once(Setup &s, sim::SimModem &modem, size_t size, size_t count,
                                        double rate, Totals *t) {
  const Bytes datagram(size, 0xAA);
  std::atomic<size_t> delivered{0};
  Clock::time_point last{};
  const double cpu0 = s.relay > 0 ? cpu_seconds(s.relay) : 0;
  std::thread reader([&] { delivered = client_drain(s, count * size, 1000ms, &last); });
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    modem.send_to(static_cast<uint8_t>(s.port), datagram);
    if (rate > 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(i + 1) / rate)));
    }
  }
  reader.join();
  const double bytes = static_cast<double>(delivered.load());
  if (s.relay > 0 && t != nullptr) {
    t->cpu += cpu_seconds(s.relay) - cpu0;
    t->bytes += bytes;
    t->chunks += bytes / static_cast<double>(size);
  }
  const double elapsed = last > start ? seconds(last - start) : 1e-9;
  return {1.0 - bytes / static_cast<double>(count * size), bytes / elapsed / 1e6};
}

void round_trips(Setup &s, sim::SimModem &modem, int count, int rep) {
  modem.set_echo(true);
  const Bytes message(64, 0x42);
  std::vector<double> times;
  uint8_t buffer[4096];
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    client_send(s, message.data(), message.size());
    size_t got = 0;
    while (got < message.size()) {
      pollfd p{s.client, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = recv(s.client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < message.size()) continue;  // lost: not timed
    times.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  modem.set_echo(false);
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  emit("rtt_median_us", "64", rep, times[times.size() / 2]);
  emit("rtt_p99_us", "64", rep, times[std::min(times.size() - 1, times.size() * 99 / 100)]);
  emit("rtt_lost", "64", rep, static_cast<double>(count) - static_cast<double>(times.size()));
  if (rep == 1) {  // the distribution of the first only, for the plot
    for (size_t i = 0; i < times.size(); i += std::max<size_t>(1, times.size() / 1000)) {
      emit("rtt_sample_us", "64", rep, times[i]);
    }
  }
}

// Runs a tool (strace or perf) on the running relay until stopped.
pid_t start_tool(std::vector<std::string> args) {
  const pid_t tool = fork();
  if (tool == 0) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(3s);  // attached and settled
  return tool;
}

void stop_tool(pid_t tool) {
  kill(tool, SIGINT);
  waitpid(tool, nullptr, 0);
}

// Exactly `count` chunks each way, one at a time and interleaved so that
// both workers stay busy, with every system call of the daemon's threads
// recorded by strace attached after start-up.
void syscall_census(Setup &s, sim::SimModem &modem, int count) {
  const Bytes chunk(2051, 0x5A);
  const auto relay = std::to_string(s.relay);
  // One of each first, so that nothing of the first transfer is counted.
  client_send(s, chunk.data(), chunk.size());
  modem.send_to(static_cast<uint8_t>(s.port), chunk);
  Clock::time_point last{};
  client_drain(s, chunk.size(), 2000ms, &last);
  modem.wait_received(1, 5s);
  const pid_t tracer =
      start_tool({"/usr/bin/strace", "-f", "-qq", "-o", "/results/syscalls.trace", "-p", relay});
  modem.clear_received();
  int done = 0;
  for (; done < count; ++done) {
    client_send(s, chunk.data(), chunk.size());
    modem.send_to(static_cast<uint8_t>(s.port), chunk);
    if (client_drain(s, chunk.size(), 2000ms, &last) != chunk.size()) break;
    if (!modem.wait_received(static_cast<size_t>(done) + 1, 5s)) break;
  }
  std::this_thread::sleep_for(500ms);
  stop_tool(tracer);
  emit("census_chunks_each_way", "2051", 1, done);
}

// A system-wide CPU profile (software clock; the emulated CPU has no
// counters) over uplink and downlink at full speed.
void cpu_profile(Setup &s, sim::SimModem &modem) {
  Totals ignored;
  const pid_t perf = start_tool({"/usr/bin/perf", "record", "-q", "-a", "-e", "cpu-clock", "-F",
                                 "1999", "-o", "/results/perf.data"});
  for (int i = 0; i < 3; ++i) uplink(s, modem, 2051, 2u << 20, 1, &ignored);
  for (int i = 0; i < 3; ++i) downlink_once(s, modem, 2051, 1000, 0, &ignored);
  stop_tool(perf);
  emit("profile_chunks", "2051", 1, ignored.chunks);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s RELAY [--reps N] [--first-rep K] [--idle-seconds S] [--quick] "
            "[--rtt-only]\n",
            argv[0]);
    return 2;
  }
  gRelay = argv[1];
  int reps = 5;
  int first_rep = 1;
  int idle_seconds = 60;
  bool quick = false;
  bool rtt_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    if (a == "--first-rep" && i + 1 < argc) first_rep = std::atoi(argv[++i]);
    if (a == "--idle-seconds" && i + 1 < argc) idle_seconds = std::atoi(argv[++i]);
    if (a == "--quick") quick = true;
    if (a == "--rtt-only") rtt_only = true;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    sim::SimModem modem;
    modem.set_keep_payloads(false);
    Setup s = start(gRelay);
    const size_t total = quick ? 64 * 1024 : 1024 * 1024;
    const int rtt_count = quick ? 200 : 10000;
    const size_t sizes[] = {64, 512, 2051};
    if (gRelay == "zarnbridged-syscalls" || gRelay == "zarnbridged-profile") {
      if (gRelay == "zarnbridged-syscalls") {
        syscall_census(s, modem, quick ? 200 : 1000);
      } else {
        cpu_profile(s, modem);
      }
      kill(s.relay, SIGKILL);
      waitpid(s.relay, nullptr, 0);
      return 0;
    }
    Totals totals;
    const unsigned long allocs0 = s.relay > 0 ? allocations(s.relay) : 0;

    if (rtt_only) {
      for (int rep = first_rep; rep < first_rep + reps; ++rep)
        round_trips(s, modem, rtt_count, rep);
      if (s.relay > 0) {
        kill(s.relay, SIGKILL);
        waitpid(s.relay, nullptr, 0);
      }
      return 0;
    }
    for (int rep = first_rep; rep < first_rep + reps; ++rep) {
      for (size_t size : sizes) uplink(s, modem, size, total, rep, &totals);
      for (size_t size : sizes) {
        const auto [loss, mbps] = downlink_once(s, modem, size, total / size, 0, &totals);
        emit("downlink_saturated_MBps", std::to_string(size), rep, mbps);
        emit("downlink_saturated_loss", std::to_string(size), rep, loss);
      }
      round_trips(s, modem, rtt_count, rep);
    }
    // The highest offered rate that loses nothing: a descending series 0.7
    // apart finds a lossless rate and the lossy one above it, then halving
    // that step (geometrically) four times narrows the edge to about 2 %.
    const int last = first_rep + reps - 1;
    for (size_t size : sizes) {
      const double saturated = downlink_once(s, modem, size, total / size, 0, nullptr).second *
                               1e6 / static_cast<double>(size);
      const auto lossless = [&](double rate) {
        const size_t count = std::max<size_t>(200, static_cast<size_t>(rate));  // about 1 s
        const auto [loss, mbps] = downlink_once(s, modem, size, count, rate, nullptr);
        return std::make_pair(loss <= 0, mbps);
      };
      double lossy = 0;
      double rate = saturated;
      std::pair<bool, double> found{false, 0};
      for (int step = 0; step < 8 && !found.first; ++step) {
        found = lossless(rate);
        if (!found.first) {
          lossy = rate;
          rate *= 0.7;
        }
      }
      if (!found.first) continue;
      for (int step = 0; step < 4 && lossy > 0; ++step) {
        const double middle = std::sqrt(rate * lossy);
        const auto tried = lossless(middle);
        if (tried.first) {
          rate = middle;
          found = tried;
        } else {
          lossy = middle;
        }
      }
      emit("downlink_lossless_MBps", std::to_string(size), last, found.second);
      emit("downlink_lossless_offered_per_s", std::to_string(size), last, rate);
    }
    if (s.relay > 0) {
      emit("cpu_s_per_MB", "all", last, totals.cpu / (totals.bytes / 1e6));
      const unsigned long allocs = allocations(s.relay) - allocs0;
      emit("allocations_per_chunk", "all", last, static_cast<double>(allocs) / totals.chunks);
      if (idle_seconds > 0) {
        const long switches0 = voluntary_switches(s.relay);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        emit("idle_wakeups_per_s", "connected", last,
             static_cast<double>(voluntary_switches(s.relay) - switches0) / idle_seconds);
      }
      // From a walk of the page tables: the counters behind VmRSS and VmHWM
      // lag on kernels up to 6.1 (each thread adds its counts only every 64
      // page faults), by more for a relay of three threads than of one.
      const std::string rollup = "/proc/" + std::to_string(s.relay) + "/smaps_rollup";
      emit("rss_kB", "all", last, static_cast<double>(status_field(rollup, "Rss")));
      emit("anon_kB", "all", last, static_cast<double>(status_field(rollup, "Anonymous")));
      emit("chunks_relayed", "all", last, totals.chunks);
      kill(s.relay, SIGKILL);
      waitpid(s.relay, nullptr, 0);
    }
    close(s.client);
  } catch (const std::exception &e) {
    fprintf(stderr, "zarn-bench %s: %s\n", gRelay.c_str(), e.what());
    return 1;
  }
  return 0;
}
