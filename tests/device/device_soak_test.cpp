// The soak: clients come and go while the client side and the modem stream
// at the same time, for ZARN_SOAK_SECONDS (20 by default), and the modem
// restarts every minute (at half-time in shorter runs), removing svnet0 and
// creating it anew. Every byte a client sends must reach the modem in order,
// every datagram the modem sends while a client is there must reach that
// client whole and in order, and the daemon must end where it started:
// descriptors, threads, memory, rights.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "bridge_fixture.h"

namespace {

using Soak = Bridge;
using Clock = std::chrono::steady_clock;

constexpr size_t kWindow = 64 * 1024;
// The modem's lead over the client: the channel socket's receive queue
// (262144 bytes forced, counted with each datagram's overhead) must hold
// whatever the daemon has not taken yet, or the kernel drops datagrams.
constexpr size_t kDownWindow = 16 * 1024;
constexpr size_t kRecordHeader = 6;  // sequence number (4) and payload length (2)

uint8_t up_byte(size_t client, size_t offset) {
  return static_cast<uint8_t>(offset * 131 + client * 7 + (offset >> 9));
}

uint8_t down_byte(uint32_t seq, size_t i) {
  return static_cast<uint8_t>(seq * 31 + i * 7 + (i >> 5));
}

// Where datagrams toward the daemon can be lost before it sees them: frames
// the TUN device refused, the kernel's input backlog, the channel socket's
// receive queue.
std::string link_drops(sim::SimModem &modem) {
  unsigned socket_drops = 0;
  for (const auto &s : sim::phonet_sockets()) {
    if (s.resource == sim::SimModem::kChannelResource) socket_drops = s.drops;
  }
  std::ifstream softnet("/proc/net/softnet_stat");
  unsigned long backlog_drops = 0;
  std::string processed, dropped;
  while (softnet >> processed >> dropped) {
    backlog_drops += std::stoul(dropped, nullptr, 16);
    std::string rest;
    std::getline(softnet, rest);
  }
  std::ifstream rx("/sys/class/net/" + modem.name() + "/statistics/rx_dropped");
  unsigned long rx_dropped = 0;
  rx >> rx_dropped;
  return "refused by TUN " + std::to_string(modem.send_failures()) + ", input backlog " +
         std::to_string(backlog_drops) + ", interface rx_dropped " + std::to_string(rx_dropped) +
         ", channel socket " + std::to_string(socket_drops);
}

// Resident memory of the process, in kB, from a walk of its page tables:
// "Anonymous" is what it owns (heap, stacks, data); "Rss" adds the pages of
// its program and libraries that are mapped, which grows as code runs for
// the first time. Not the counters of /proc/PID/status: up to 6.1 each
// thread keeps its own counts and adds them to the process's only every 64
// page faults, so there a worker's pages may never show (VmRSS 248 kB where
// the walk finds 1532).
long rss_kb(pid_t pid, const char *field = "Anonymous") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const std::string key = std::string(field) + ":";
  std::string name;
  long kb = -1;
  while (in >> name) {
    if (name == key) {
      in >> kb;
      break;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (kb < 0) ADD_FAILURE() << "no " << key << " in /proc/" << pid << "/smaps_rollup";
  return kb;
}

// Checks the modem's receipts against what the clients sent, in order.
class UplinkCheck {
 public:
  void add_client_total(size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    totals_.push_back(bytes);
  }
  void take(const std::vector<sim::Frame> &frames) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &frame : frames) {
      for (uint8_t byte : frame.payload) {
        while (client_ < totals_.size() && offset_ == totals_[client_]) {
          ++client_;
          offset_ = 0;
        }
        if (!error_.empty()) return;
        if (byte != up_byte(client_, offset_)) {
          error_ = "client " + std::to_string(client_) + " byte " + std::to_string(offset_) +
                   " arrived wrong or out of place";
          return;
        }
        ++offset_;
        ++checked_;
      }
    }
  }
  // Bytes of the given client checked so far.
  size_t checked_of(size_t client) {
    std::lock_guard<std::mutex> hold(lock_);
    if (client_ > client) return static_cast<size_t>(-1);
    return client_ == client ? offset_ : 0;
  }
  uint64_t checked() {
    std::lock_guard<std::mutex> hold(lock_);
    return checked_;
  }
  std::string error() {
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
  }

 private:
  std::mutex lock_;
  std::vector<size_t> totals_;
  size_t client_ = 0;
  size_t offset_ = 0;
  uint64_t checked_ = 0;  // the whole run's, past 4 GB where size_t is 32 bits
  std::string error_;
};

TEST_F(Soak, ClientsComeAndGoWhileBothSidesStream) {
  const char *env = getenv("ZARN_SOAK_SECONDS");
  const int seconds = env != nullptr ? atoi(env) : 20;
  ASSERT_GT(seconds, 0);
  start_modem();
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound(30s));
  std::atomic<int> port{sim::SimModem::find_channel_port(5s)};
  ASSERT_GE(port, 0);
  const auto restart_period = std::chrono::seconds(std::min(60, std::max(1, seconds / 2)));

  std::atomic<bool> stop{false};
  UplinkCheck uplink;
  std::thread checker([&] {
    while (!stop) {
      uplink.take(modem_->take_received());
      std::this_thread::sleep_for(2ms);
    }
  });

  // The modem streams numbered records; while a client is there it keeps at
  // most a window ahead of it, else it trickles. It pauses for a restart.
  std::atomic<bool> present{false}, paused{false};
  std::atomic<uint64_t> down_sent{0}, down_received{0}, sent_base{0}, received_base{0};
  std::mutex modem_lock;  // held for a send, and for the restart
  uint32_t seq = 0;       // the next record's, under modem_lock
  std::thread modem_sender([&] {
    std::mt19937 sizes(5);
    while (!stop) {
      if (paused) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (present) {
        const uint64_t ahead = (down_sent - sent_base) - (down_received - received_base);
        if (ahead > kDownWindow && ahead < (static_cast<uint64_t>(1) << 62)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
      } else {
        std::this_thread::sleep_for(10ms);
      }
      const size_t len = sizes() % (2051 - kRecordHeader + 1);
      Bytes record(kRecordHeader + len);
      const auto len16 = static_cast<uint16_t>(len);
      memcpy(record.data() + 4, &len16, 2);
      std::lock_guard<std::mutex> hold(modem_lock);
      if (paused) continue;
      memcpy(record.data(), &seq, 4);
      for (size_t i = 0; i < len; ++i) record[kRecordHeader + i] = down_byte(seq, i);
      modem_->send_to(static_cast<uint8_t>(port.load()), record);
      down_sent += record.size();
      ++seq;
    }
  });

  std::mt19937 random(11);
  auto next_restart = Clock::now() + restart_period;
  int restarts = 0;
  size_t clients = 0;
  uint64_t up_bytes = 0, down_records = 0, down_bytes = 0;
  int fds_start = -1, threads_start = -1;
  long rss_start = 0, vm_rss_start = 0;
  std::vector<std::pair<Clock::time_point, long>> rss_series;
  std::string failure;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && failure.empty()) {
    Client client;
    if (!client.connected()) {
      failure = "client " + std::to_string(clients) + " could not connect";
      break;
    }
    fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    const auto life = std::chrono::milliseconds(100 + random() % 1400);
    const auto leave = Clock::now() + life;
    size_t sent = 0;
    Bytes pending;
    bool first_record = true;
    uint32_t last_seq = 0;
    uint8_t out[4096];
    // Reads what has come and checks its records; true if anything came.
    auto receive = [&]() -> bool {
      uint8_t in[8192];
      const ssize_t got = read(client.fd(), in, sizeof(in));
      if (got <= 0) return false;
      down_bytes += static_cast<size_t>(got);
      pending.insert(pending.end(), in, in + got);
      size_t at = 0;
      while (pending.size() - at >= kRecordHeader) {
        uint32_t record_seq = 0;
        uint16_t len = 0;
        memcpy(&record_seq, pending.data() + at, 4);
        memcpy(&len, pending.data() + at + 4, 2);
        if (pending.size() - at < kRecordHeader + len) break;
        for (size_t i = 0; i < len && failure.empty(); ++i) {
          if (pending[at + kRecordHeader + i] != down_byte(record_seq, i)) {
            failure =
                "record " + std::to_string(record_seq) + " changed at byte " + std::to_string(i);
          }
        }
        if (!first_record && record_seq != last_seq + 1) {
          failure = "client " + std::to_string(clients) + ": record " + std::to_string(record_seq) +
                    " after " + std::to_string(last_seq) + " (lost or out of order)";
        }
        if (first_record) {
          sent_base = down_sent.load();
          received_base = down_received.load();
          present = true;
        }
        first_record = false;
        last_seq = record_seq;
        ++down_records;
        at += kRecordHeader + len;
      }
      down_received += at;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
      return true;
    };
    while (Clock::now() < leave && failure.empty()) {
      if (Clock::now() >= next_restart && !first_record) {
        // The modem restarts with this client connected. Both sides first
        // pause and drain, so that no byte is in flight when svnet0 goes.
        paused = true;
        uint32_t last_sent = 0;
        {
          std::lock_guard<std::mutex> hold(modem_lock);
          last_sent = seq - 1;
        }
        const auto drain_end = Clock::now() + 20s;
        while (failure.empty() && (last_seq != last_sent || uplink.checked_of(clients) != sent)) {
          if (Clock::now() > drain_end) failure = "both sides did not drain before a restart";
          if (!receive()) std::this_thread::sleep_for(1ms);
        }
        if (!failure.empty()) break;
        const int old_port = port;
        {
          std::lock_guard<std::mutex> hold(modem_lock);
          modem_->remove();
          modem_->recreate();
        }
        // The daemon's new channel socket has a port of its own.
        if (!wait_until(
                [&] {
                  const int now = sim::SimModem::find_channel_port(0ms);
                  if (now < 0 || now == old_port) return false;
                  port = now;
                  return true;
                },
                20s)) {
          failure =
              "the channel did not come back after modem restart " + std::to_string(restarts + 1);
          break;
        }
        ++restarts;
        next_restart = Clock::now() + restart_period;
        paused = false;
      }
      bool busy = false;
      const size_t checked = uplink.checked_of(clients);
      if (checked != static_cast<size_t>(-1) && sent - checked < kWindow) {
        const size_t n = 1 + random() % sizeof(out);
        for (size_t i = 0; i < n; ++i) out[i] = up_byte(clients, sent + i);
        const ssize_t wrote = send(client.fd(), out, n, MSG_NOSIGNAL);
        if (wrote > 0) {
          sent += static_cast<size_t>(wrote);
          busy = true;
        }
      }
      busy = receive() || busy;
      if (!busy) std::this_thread::sleep_for(1ms);
    }
    present = false;
    client.close_now();
    uplink.add_client_total(sent);
    up_bytes += sent;
    ++clients;
    if (!uplink.error().empty()) failure = uplink.error();
    if (clients > 1) rss_series.emplace_back(Clock::now(), rss_kb(daemon.pid()));
    if (clients == 1) {
      // Where the daemon starts from, once it has served one client and
      // closed its connection (on a busy host later than any fixed pause).
      EXPECT_TRUE(wait_until([&] { return !holds_published_client(daemon.pid()); }, 10s));
      fds_start = daemon.descriptor_count();
      threads_start = static_cast<int>(daemon.threads().size());
      rss_start = rss_kb(daemon.pid());
      vm_rss_start = rss_kb(daemon.pid(), "Rss");
    }
  }
  EXPECT_TRUE(
      wait_until([&] { return uplink.checked() == up_bytes || !uplink.error().empty(); }, 30s))
      << uplink.checked() << " of " << up_bytes << " bytes reached the modem";
  stop = true;
  modem_sender.join();
  checker.join();
  uplink.take(modem_->take_received());
  EXPECT_EQ("", failure) << "drops: " << link_drops(*modem_);
  EXPECT_EQ("", uplink.error());
  EXPECT_EQ(up_bytes, uplink.checked());

  EXPECT_TRUE(wait_until([&] { return !holds_published_client(daemon.pid()); }, 10s));
  const int fds_end = daemon.descriptor_count();
  const int threads_end = static_cast<int>(daemon.threads().size());
  const long rss_end = rss_kb(daemon.pid());
  const long vm_rss_end = rss_kb(daemon.pid(), "Rss");
  EXPECT_EQ(fds_start, fds_end);
  EXPECT_EQ(threads_start, threads_end);
  // What it owns at the half of the run and at its end.
  long rss_half = rss_start;
  for (const auto &sample : rss_series) {
    if (sample.first <= end - std::chrono::seconds(seconds) / 2) rss_half = sample.second;
  }
  std::cout << "Anonymous kB over the run:";
  for (size_t i = 0; i < rss_series.size(); i += std::max<size_t>(1, rss_series.size() / 12)) {
    std::cout << " " << rss_series[i].second;
  }
  std::cout << " (half-way " << rss_half << ")\n";
#if defined(__SANITIZE_THREAD__)
  // TSan's runtime keeps growing its own shadow and history memory in steps
  // all through a run, so the figure says nothing of the daemon's (which the
  // normal build holds to its start); it is only reported.
  (void)rss_half;
#elif defined(__SANITIZE_ADDRESS__)
  // The daemon allocates nothing, but ASan's runtime takes memory of its own
  // in a few steps early in a run; what must not happen is growth that goes
  // on, so the second half is held to its start.
  EXPECT_LE(rss_end, rss_half + 64) << "kB";
#else
  EXPECT_LE(rss_end, rss_start + 64) << "kB";
#endif
  // The figures above count small pages only (the harness turns huge pages off).
  EXPECT_EQ("0", task_status_field(daemon.pid(), daemon.pid(), "THP_enabled"));
  for (pid_t tid : daemon.threads()) {
    EXPECT_EQ("1000\t1000\t1000\t1000", task_status_field(daemon.pid(), tid, "Uid"));
    EXPECT_EQ("1000\t1000\t1000\t1000", task_status_field(daemon.pid(), tid, "Gid"));
    EXPECT_EQ("", task_status_field(daemon.pid(), tid, "Groups"));
    EXPECT_EQ("0000000000603002", task_status_field(daemon.pid(), tid, "CapEff"));
    EXPECT_EQ("0000000000603002", task_status_field(daemon.pid(), tid, "CapPrm"));
    EXPECT_EQ("0000000000000000", task_status_field(daemon.pid(), tid, "CapInh"));
    EXPECT_EQ("0000000000000000", task_status_field(daemon.pid(), tid, "CapAmb"));
  }
  // Only the lines that clients leaving cause.
  std::map<std::string, int> errors;
  for (const auto &line : lines()) {
    if (line.priority != 'E') continue;
    std::string kind = line.text;
    if (kind.rfind("appl_thread() : read error", 0) == 0) kind = "appl_thread() : read error ...";
    if (kind.rfind("kernel_thread() : svnet0 went away, reopen", 0) == 0) {
      kind = "kernel_thread() : svnet0 went away, reopen ...";
    }
    ++errors[kind];
    const bool expected = is_client_end(line.text) || is_write_to_a_leaving_client(line.text) ||
                          kind == "kernel_thread() : svnet0 went away, reopen ...";
    EXPECT_TRUE(expected) << line.text;
  }
  EXPECT_EQ(restarts, errors["kernel_thread() : svnet0 went away, reopen ..."]);
  EXPECT_GE(restarts, 1);
  EXPECT_TRUE(daemon.running());

  std::ostringstream figures;
  figures << "SOAK | " << seconds << " s | " << clients << " clients | " << restarts
          << " modem restarts | " << up_bytes / 1000 << " kB up | " << down_records << " records, "
          << down_bytes / 1000 << " kB down | "
          << "descriptors " << fds_start << " -> " << fds_end << " | threads " << threads_start
          << " -> " << threads_end << " | Anonymous " << rss_start << " -> " << rss_end
          << " kB (Rss " << vm_rss_start << " -> " << vm_rss_end << ") |";
  for (const auto &e : errors) figures << " " << e.second << " x `" << e.first << "`";
  std::cout << figures.str() << "\n";
}

}  // namespace
