// Hostile and odd input from the client, the modem and the link, and a storm
// of signals: the daemon must deliver what it can, never die and never hang.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge_fixture.h"

namespace {

using Input = Bridge;

// User plus system CPU time of a whole process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

unsigned channel_drops() {
  for (const auto &s : sim::phonet_sockets()) {
    if (s.resource == sim::SimModem::kChannelResource) return s.drops;
  }
  return 0;
}

Bytes numbered(uint32_t seq, size_t size) {
  Bytes data = pattern(size, seq);
  memcpy(data.data(), &seq, sizeof(seq));
  return data;
}

TEST_F(Input, EveryByteValueAndFormatTextPassBothWaysUntouched) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();

  const Bytes conversions = bytes_of("%s%n%x%p\n%n%s");
  Bytes all_values(256);
  for (size_t i = 0; i < all_values.size(); ++i) all_values[i] = static_cast<uint8_t>(i);
  const Bytes no_nul(all_values.begin() + 1, all_values.end());
  int transfers = 0;
  for (const Bytes *chunk : std::vector<const Bytes *>{&conversions, &all_values, &no_nul}) {
    ASSERT_TRUE(client->send_all(*chunk));
    EXPECT_EQ(*chunk, client->read_exact(chunk->size(), 10s)) << "chunk " << transfers;
    ++transfers;
    ASSERT_TRUE(daemon.wait_for_line("appl_thread(" + std::to_string(transfers) + ") end", 5s));
  }
  // The text is printed as data: the conversions appear as they are, the
  // newline starts a new log line, and a leading NUL ends the string at once.
  EXPECT_EQ(1, count("appl_thread() : read(13) : %s%n%x%p"));
  const int conversion_line = find("appl_thread() : read(13) : %s%n%x%p");
  ASSERT_GE(conversion_line, 0);
  EXPECT_EQ("%n%s", lines()[static_cast<size_t>(conversion_line) + 1].text);
  EXPECT_EQ(1, count("appl_thread() : read : [25][73][25][6e][25][78][25][70][0a][25]"));
  EXPECT_EQ(1, count("appl_thread() : read(256) : "));
  EXPECT_EQ(1, count("appl_thread() : read : [f0][f1][f2][f3][f4][f5][f6][f7][f8][f9]"));
  EXPECT_EQ(1, count("kernel_thread() : read : [fa][fb][fc][fd][fe][ff][00][00][00][00]"));

  // From the modem too.
  ASSERT_TRUE(modem_->send_to_channel(all_values));
  EXPECT_EQ(all_values, client->read_exact(256, 10s));
  EXPECT_TRUE(daemon.running());
  input_row("client data \"%s%n%x%p\\n%n%s\", bytes 0-255, bytes 1-255; modem datagram 0-255",
            "echoed byte for byte; the log prints the conversions as text, the newline splits the "
            "line, the hex dump shows every byte; no crash");
}

TEST_F(Input, OneMebibyteBurstArrivesWholeAndInOrder) {
  start_modem();
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  const Bytes burst = pattern(1 << 20, 41);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send_all(burst));
  ASSERT_TRUE(wait_until([&] { return modem_->received_bytes() >= burst.size(); }, 60s))
      << modem_->received_bytes() << " bytes arrived";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto frames = modem_->received();
  EXPECT_TRUE(concat(frames) == burst) << "out of order or changed";
  size_t largest = 0;
  for (const auto &f : frames) largest = std::max(largest, f.payload.size());
  EXPECT_LE(largest, 2051U);
  EXPECT_EQ(std::vector<std::string>{}, texts(lines(), 'E')) << "error lines";
  EXPECT_TRUE(daemon.running());
  input_row("one write of 1 MiB by the client", "arrived whole and in order as " +
                                                    std::to_string(frames.size()) +
                                                    " datagrams of at most 2051 bytes in " +
                                                    std::to_string(seconds).substr(0, 4) + " s");
}

TEST_F(Input, HalfClosedClientHasItsLastBytesSentAndIsClosed) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("last words")));
  ASSERT_EQ(0, shutdown(client->fd(), SHUT_WR));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_EQ(bytes_of("last words"), modem_->received()[0].payload);
  // Its end of stream ends the connection from the daemon's side too.
  EXPECT_TRUE(client->closed_by_peer(10s));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read error", 5s));
  auto next = connect_client(1);
  ASSERT_TRUE(next->send_all(bytes_of("next")));
  ASSERT_TRUE(modem_->wait_received(2, 10s));
  input_row("client that half-closes (shutdown of its writing side)",
            "its last bytes are sent; end of stream gives one read error line; the daemon closes "
            "the connection and serves the next client");
}

TEST_F(Input, ClientThatNeverReadsCostsNoCpuWhileTheModemFloods) {
  start_modem();
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  const int port = sim::SimModem::find_channel_port(5s);
  ASSERT_GE(port, 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    while (!stop) {
      modem_->send_to(static_cast<uint8_t>(port), pattern(2051, 3));
      ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Once the connection's buffers are full the modem worker waits for room.
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : write(-1) error = 11", 20s));
  const double cpu_before = cpu_seconds(daemon.pid());
  const auto start = std::chrono::steady_clock::now();
  // The application side is not held up meanwhile.
  ASSERT_TRUE(client.send_all(bytes_of("still here")));
  EXPECT_TRUE(modem_->wait_received(1, 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : write(-1) error = 11", 15s, 2));
  const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  flood.join();
  const unsigned drops = channel_drops();
  EXPECT_LT(cpu, 0.05 * wall) << cpu << " s of CPU in " << wall << " s";
  EXPECT_GT(drops, 0U);
  // Once it reads again, it gets datagrams again.
  const Bytes later = client.read_for(2s);
  EXPECT_GT(later.size(), 0U);
  EXPECT_TRUE(daemon.running());
  std::ostringstream outcome;
  outcome.precision(3);
  outcome
      << "each blocked write gives up after 10 s with write(-1) error = 11 (that datagram lost), "
      << cpu << " s CPU over " << wall << " s; " << drops << " of " << sent
      << " datagrams dropped by the kernel; the client's own bytes still went up";
  input_row("client that never reads while the modem sends 2051 bytes every 2 ms", outcome.str());
}

TEST_F(Input, ClientKilledMidTransferLeavesTheDaemonServing) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  const pid_t child = fork();
  if (child == 0) {
    // Writes and never reads, so that echoes pile up toward it.
    const int fd = connect_bridge();
    char chunk[2051];
    memset(chunk, 'k', sizeof(chunk));
    for (;;) {
      if (fd >= 0 && send(fd, chunk, sizeof(chunk), MSG_NOSIGNAL) < 0) usleep(1000);
      usleep(500);
    }
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([&] { return modem_->received_count() >= 50; }, 15s));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read error", 10s));
  Client next;
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send_all(bytes_of("after the kill")));
  // Echoes of the killed client's bytes may still be on their way from the
  // modem; the daemon hands the modem's datagrams to whoever is connected.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find("after the kill") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // In large pieces: the killed client's echoes can be many.
    const Bytes more = next.read_exact(1 << 16, 100ms);
    got.append(more.begin(), more.end());
  }
  const size_t mine = got.find("after the kill");
  ASSERT_NE(std::string::npos, mine) << got.size() << " bytes came, not the echo";
  EXPECT_EQ(std::string(mine, 'k'), got.substr(0, mine)) << "bytes that were nobody's";
  EXPECT_TRUE(daemon.running());
  input_row("client killed (SIGKILL) while sending and being sent to",
            "`" + seen("appl_thread() : read error").substr(2) + "`" +
                (count("kernel_thread() : write(-1)") > 0
                     ? ", `" + seen("kernel_thread() : write(-1)").substr(2) + "`"
                     : std::string()) +
                "; no SIGPIPE; the next client is served");
}

TEST_F(Input, FiftyClientsAtOnceAreServedOneByOneAndNoneGetsAnothersBytes) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  { Client warm_up; }
  std::this_thread::sleep_for(200ms);
  const int descriptors = daemon.descriptor_count();
  std::atomic<int> served{0}, refused{0}, hung{0}, misdelivered{0};
  std::vector<std::thread> clients;
  std::atomic<bool> go{false};
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const int fd = connect_bridge();
      if (fd < 0) {
        ++refused;
        return;
      }
      const std::string mine = "client-" + std::to_string(i) + ";";
      std::string got;
      if (send(fd, mine.data(), mine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(mine.size())) {
        ++refused;
        close(fd);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (got.size() < mine.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
      close(fd);
      if (got == mine) {
        ++served;
      } else if (got.empty()) {
        ++hung;
      } else {
        ++misdelivered;
      }
    });
  }
  go = true;
  for (auto &t : clients) t.join();
  EXPECT_EQ(0, misdelivered.load());
  EXPECT_EQ(0, hung.load());
  EXPECT_GE(served.load(), 1);
  EXPECT_EQ(50, served + refused);
  // Afterwards the daemon serves as before and holds what it held.
  Client after;
  ASSERT_TRUE(after.connected());
  ASSERT_TRUE(after.send_all(bytes_of("after")));
  EXPECT_EQ(bytes_of("after"), after.read_exact(5, 10s));
  after.close_now();
  EXPECT_TRUE(wait_until([&] { return daemon.descriptor_count() == descriptors; }, 5s));
  input_row("50 clients connecting at the same moment",
            std::to_string(served.load()) + " served one after another, each with its own echo; " +
                std::to_string(refused.load()) +
                " refused by the kernel; none hung or got "
                "another's bytes; descriptors back to where they were");
}

TEST_F(Input, OversizedAndMalformedDatagramsFromTheModem) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  const int port = sim::SimModem::find_channel_port(5s);
  ASSERT_GE(port, 0);
  const Bytes huge = pattern(65000, 51);
  modem_->send_to(static_cast<uint8_t>(port), huge);
  EXPECT_EQ(Bytes(huge.begin(), huge.begin() + 2051), client->read_exact(2051, 10s));
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 2051", 5s));
  // A length field longer than the frame: the kernel drops it. Shorter: the
  // datagram is cut to what the field says.
  modem_->send_to(static_cast<uint8_t>(port), bytes_of("claims too much"), 500);
  modem_->send_to(static_cast<uint8_t>(port), bytes_of("cut here|gone"), 8 + 2);
  modem_->send_to(static_cast<uint8_t>(port), bytes_of("!"));
  EXPECT_EQ(bytes_of("cut here!"), client->read_exact(9, 10s));
  EXPECT_TRUE(client->read_for(300ms).empty());
  EXPECT_EQ(0, count("kernel_thread() : read error"));
  EXPECT_EQ(1, count("open_phonet: channel 58"));
  input_row("modem datagram of 65,000 bytes; frames whose length field is too long or too short",
            "the client gets the first 2051 bytes and nothing of the rest; the too-long frame is "
            "dropped by the kernel, the too-short one arrives cut to its length field; no reopen");
}

TEST_F(Input, ModemFasterThanTheClientLosesOnlyWholeDatagramsCountedByTheKernel) {
  start_modem();
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  const int port = sim::SimModem::find_channel_port(5s);
  ASSERT_GE(port, 0);
  constexpr uint32_t kSent = 3000;
  constexpr size_t kSize = 512;
  std::thread flood([&] {
    for (uint32_t seq = 0; seq < kSent; ++seq)
      modem_->send_to(static_cast<uint8_t>(port), numbered(seq, kSize));
  });
  // A slow reader: 4 KiB every 5 ms.
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - quiet_since < 3s) {
    const Bytes more = client.read_exact(4096, 5ms);
    if (!more.empty()) quiet_since = std::chrono::steady_clock::now();
    got.insert(got.end(), more.begin(), more.end());
    std::this_thread::sleep_for(5ms);
  }
  flood.join();
  ASSERT_EQ(0U, got.size() % kSize) << "a datagram arrived in part";
  uint32_t previous = 0;
  bool first = true;
  size_t intact = 0;
  for (size_t at = 0; at < got.size(); at += kSize) {
    uint32_t seq = 0;
    memcpy(&seq, got.data() + at, sizeof(seq));
    if (!first) {
      EXPECT_GT(seq, previous) << "out of order at " << at;
    }
    first = false;
    previous = seq;
    if (Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + kSize)) ==
        numbered(seq, kSize)) {
      ++intact;
    }
  }
  const size_t received = got.size() / kSize;
  const unsigned drops = channel_drops();
  EXPECT_EQ(received, intact);
  EXPECT_EQ(kSent, received + drops) << received << " received, " << drops << " dropped";
  // Still responsive.
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("marker")));
  EXPECT_EQ(bytes_of("marker"), client.read_exact(6, 10s));
  EXPECT_TRUE(daemon.running());
  input_row("modem sends 3000 datagrams of 512 bytes back to back; client drains 4 KiB per 5 ms",
            std::to_string(received) + " arrived whole and in order, " + std::to_string(drops) +
                " dropped and counted by the kernel (sent = arrived + dropped); a later datagram "
                "arrives at once");
}

TEST_F(Input, InterfaceDownAndUpCutsAndRestoresTheChannel) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  modem_->set_up(false);
  ASSERT_TRUE(client->send_all(bytes_of("while down")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : sendto(-1) Error!", 10s));
  const std::string down_line = seen("appl_thread() : sendto(-1) Error!");
  EXPECT_EQ("E appl_thread() : sendto(-1) Error! : errno=113 : No route to host", down_line);
  modem_->set_up(true);
  ASSERT_TRUE(client->send_all(bytes_of("up again")));
  EXPECT_EQ(bytes_of("up again"), client->read_exact(8, 10s));
  EXPECT_EQ(1, count("open_phonet: channel 58"));
  EXPECT_EQ(1, count("server_sockfd accept ---"));
  input_row("svnet0 taken down, then up",
            "while down each chunk gives `" + down_line.substr(2) +
                "` and is dropped; the channel and the connection stay; once up, bytes flow both "
                "ways again");
}

// Numbered records of 8 bytes, one per write or datagram: the sequence
// number and 4 bytes that say which way it went.
Bytes record(uint32_t seq, char way) {
  Bytes r(8, static_cast<uint8_t>(way));
  memcpy(r.data(), &seq, 4);
  return r;
}

// Records of one way received from a stream of them, with when; appended
// from one thread, read by another. Pieces of 8 bytes that are not records of
// that way are counted apart: toward the modem, the kernel's own "not
// reachable" replies (8 bytes, resource 58) to datagrams for a closed port.
struct Arrivals {
  explicit Arrivals(char w) : way(w) {}
  const char way;
  std::mutex lock;
  Bytes pending;
  std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> records;
  size_t foreign = 0;
  void add(const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(lock);
    pending.insert(pending.end(), data, data + len);
    size_t at = 0;
    for (; at + 8 <= pending.size(); at += 8) {
      if (Bytes(pending.begin() + static_cast<long>(at) + 4,
                pending.begin() + static_cast<long>(at) + 8) !=
          Bytes(4, static_cast<uint8_t>(way))) {
        ++foreign;
        continue;
      }
      uint32_t seq = 0;
      memcpy(&seq, pending.data() + at, 4);
      records.emplace_back(seq, std::chrono::steady_clock::now());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return records.size();
  }
  // Empty when every record came once and in order; else what went wrong.
  std::string order_fault() {
    std::lock_guard<std::mutex> hold(lock);
    for (size_t i = 1; i < records.size(); ++i) {
      if (records[i].first <= records[i - 1].first) {
        return "record " + std::to_string(records[i].first) + " after " +
               std::to_string(records[i - 1].first);
      }
    }
    return "";
  }
  // Whether every record from `first` to `last` arrived.
  bool all_of(uint32_t first, uint32_t last) { return missing(first, last).empty(); }
  // The records from `first` to `last` that did not arrive, as text; "" if none.
  std::string missing(uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> hold(lock);
    std::set<uint32_t> seen;
    for (const auto &r : records) seen.insert(r.first);
    std::string out;
    for (uint32_t seq = first; seq <= last; ++seq) {
      if (seen.count(seq) == 0) out += " " + std::to_string(seq);
    }
    return out;
  }
  // The first record at or after `seq` that arrived, and when; seq -1 if none.
  std::pair<int64_t, std::chrono::steady_clock::time_point> first_from(uint32_t seq) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto &r : records) {
      if (r.first >= seq) return {r.first, r.second};
    }
    return {-1, {}};
  }
};

// svnet0's transmit counters, toward the modem, from this network
// namespace's /proc/net/dev: "packets N, dropped N", or "" if there is none.
std::string transmit_counters() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find("svnet0") > colon) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::vector<unsigned long> v;
    for (unsigned long n; fields >> n;) v.push_back(n);
    if (v.size() >= 12)
      return "packets " + std::to_string(v[9]) + ", dropped " + std::to_string(v[11]);
  }
  return "";
}

// Threads that are stopped and joined however the test ends.
struct Workers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Workers() { join(); }
  void join() {
    stop = true;
    for (auto &t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// A modem restart: svnet0 removed while a client and the modem stream both
// ways, then created again (a new interface, a new index) at once or after
// the given seconds.
class ModemRestart : public Bridge, public ::testing::WithParamInterface<int> {};

TEST_P(ModemRestart, ChannelIsReopenedAndBothWaysFlowAgainInOrder) {
  using Clock = std::chrono::steady_clock;
  const int absent_seconds = GetParam();
  start_modem();
  // Logging off: a log of every record would be too long to read quickly.
  // The channel's binds, with their time, are where the reopen shows; only
  // bind stops the daemon for strace.
  Daemon &daemon = start_daemon(
      traced({"--seccomp-bpf", "-ttt", "-e", "trace=bind", "-e", "status=successful"}, "0"));
  ASSERT_TRUE(channel_bound());
  Client client_connection;
  ASSERT_TRUE(client_connection.connected());
  Client *client = &client_connection;

  std::mutex modem_lock;  // the link goes and comes while the modem sends
  std::atomic<uint32_t> up_seq{0}, down_seq{0};
  // The first downlink record sent to the reopened channel's port.
  std::atomic<uint32_t> down_new_port_seq{UINT32_MAX};
  Arrivals up('U'), down('D');
  const int old_port = sim::SimModem::find_channel_port(0ms);
  Workers workers;
  const std::atomic<bool> &stop = workers.stop;
  workers.threads.emplace_back([&] {
    while (!stop) {
      if (!client->send_all(record(up_seq, 'U'))) break;
      ++up_seq;
      std::this_thread::sleep_for(10ms);
    }
  });
  workers.threads.emplace_back([&] {
    while (!stop) {
      const int port = sim::SimModem::find_channel_port(0ms);
      if (port >= 0) {
        std::lock_guard<std::mutex> hold(modem_lock);
        // The kernel hands out a new port to every new socket.
        if (port != old_port && down_new_port_seq == UINT32_MAX) {
          down_new_port_seq = down_seq.load();
        }
        modem_->send_to(static_cast<uint8_t>(port), record(down_seq, 'D'));
      }
      ++down_seq;
      std::this_thread::sleep_for(10ms);
    }
  });
  workers.threads.emplace_back([&] {
    while (!stop) {
      for (const auto &frame : modem_->take_received()) {
        up.add(frame.payload.data(), frame.payload.size());
      }
      const Bytes got = client->read_for(5ms);
      down.add(got.data(), got.size());
    }
  });

  ASSERT_TRUE(wait_until([&] { return up.size() >= 20 && down.size() >= 20; }, 10s));
  {
    std::lock_guard<std::mutex> hold(modem_lock);
    modem_->remove();
  }
  std::this_thread::sleep_for(std::chrono::seconds(absent_seconds));
  {
    std::lock_guard<std::mutex> hold(modem_lock);
    modem_->recreate();
  }
  const auto new_interface_up = Clock::now();
  const auto new_interface_wall = std::chrono::system_clock::now();
  const uint32_t up_after_restart = up_seq;
  // The channel is bound again once a socket holds resource 58 at a new port.
  ASSERT_TRUE(wait_until(
      [&] {
        const int port = sim::SimModem::find_channel_port(0ms);
        return port >= 0 && port != old_port;
      },
      20s))
      << daemon.log();
  // Once one record has gone up the new channel, every later one must.
  ASSERT_TRUE(wait_until([&] { return up.first_from(up_after_restart).first >= 0; }, 10s));
  const auto up_after_reopen = static_cast<uint32_t>(up.first_from(up_after_restart).first);
  ASSERT_TRUE(wait_until([&] { return down_new_port_seq != UINT32_MAX; }, 5s));
  const uint32_t down_after_reopen = down_new_port_seq;
  std::this_thread::sleep_for(1s);
  workers.join();
  // The last records written may still be on their way through the daemon:
  // collect until every one has come (the limit only guards a real loss).
  wait_until(
      [&] {
        for (const auto &frame : modem_->take_received()) {
          up.add(frame.payload.data(), frame.payload.size());
        }
        const Bytes tail = client->read_for(5ms);
        down.add(tail.data(), tail.size());
        return up.all_of(up_after_reopen, up_seq - 1) &&
               down.all_of(down_after_reopen, down_seq - 1);
      },
      10s);

  // From the new svnet0 to the daemon's bind of its new channel: at most the
  // 3 s to the next attempt, with 2 s for that sleep ending late on a busy
  // host and for the attempt's own calls.
  // strace writes a line some time after the call; wait for both binds.
  auto phonet_binds = [&] {
    const std::string trace = daemon.strace_output();
    size_t n = 0;
    for (size_t at = 0; (at = trace.find("AF_PHONET", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return phonet_binds() >= 2; }, 10s)) << daemon.strace_output();
  std::istringstream binds(daemon.strace_output());
  double rebound = 0;
  for (std::string line; std::getline(binds, line);) {
    std::istringstream fields(line);
    std::string tid;
    double stamp = 0;
    if (line.find("bind(") != std::string::npos && line.find("AF_PHONET") != std::string::npos &&
        fields >> tid >> stamp) {
      rebound = stamp;
    }
  }
  const double reopen_s =
      rebound - std::chrono::duration<double>(new_interface_wall.time_since_epoch()).count();
  EXPECT_LT(reopen_s, 5.0) << "the channel was bound again " << reopen_s << " s after svnet0\n"
                           << daemon.strace_output();
  EXPECT_GT(reopen_s, 0.0) << daemon.strace_output();
  EXPECT_EQ(1, count("kernel_thread() : svnet0 went away, reopen : index "));
  EXPECT_EQ('E', seen("svnet0 went away")[0]);
  // In order, none twice; what was sent once the channel was back, all.
  EXPECT_EQ("", up.order_fault());
  EXPECT_EQ("", down.order_fault());
  EXPECT_EQ(0U, down.foreign) << "the client's stream of records was broken";
  EXPECT_TRUE(up.all_of(up_after_reopen, up_seq - 1))
      << "uplink lost records after the reopen:" << up.missing(up_after_reopen, up_seq - 1)
      << " (from " << up_after_reopen << ", " << up.foreign << " pieces not records; svnet0 "
      << "toward the modem: " << transmit_counters() << "; the modem took "
      << modem_->received_count() << " and set aside " << modem_->other_frames() << " frames)";
  EXPECT_TRUE(down.all_of(down_after_reopen, down_seq - 1))
      << "downlink lost records sent to the reopened channel";
  EXPECT_TRUE(up.all_of(0, 19)) << "records before the restart";
  // While no svnet0 exists, an open attempt every 3 s with a rising count.
  const int failed_opens = count("kernel_thread() : need to reopen # ");
  if (absent_seconds >= 10) {
    EXPECT_GE(failed_opens, 2);
  }
  for (int n = 1; n <= failed_opens; ++n) {
    EXPECT_EQ(1, count("kernel_thread() : need to reopen # " + std::to_string(n) + " "));
  }
  // Every attempt in the gap was an open; the channel and connection stayed
  // the only ones the daemon opened and accepted.
  EXPECT_EQ(failed_opens, count("open_phonet: Can't setsockopt(SO_BINDTODEVICE) to svnet0."));
  EXPECT_EQ(0, count("read error"));
  EXPECT_TRUE(daemon.running());

  const double first_up =
      std::chrono::duration<double>(up.first_from(up_after_restart).second - new_interface_up)
          .count();
  const double first_down =
      std::chrono::duration<double>(down.first_from(down_after_reopen).second - new_interface_up)
          .count();
  std::ostringstream outcome;
  outcome.precision(2);
  outcome << std::fixed << "`" << seen("svnet0 went away").substr(2) << "`; channel bound again "
          << reopen_s << " s after the new svnet0 came up; first byte relayed up " << first_up
          << " s, down " << first_down << " s after it; " << failed_opens
          << " failed opens meanwhile; in order, none twice, nothing lost once the channel was "
             "back";
  std::cout << outcome.str() << "\n";
  input_row("modem restart while both sides stream: svnet0 removed and created again " +
                (absent_seconds == 0 ? std::string("at once")
                                     : "after " + std::to_string(absent_seconds) + " s"),
            outcome.str());
}

INSTANTIATE_TEST_SUITE_P(Input, ModemRestart, ::testing::Values(0, 10),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return param.param == 0 ? std::string("AtOnce")
                                                   : "After" + std::to_string(param.param) + "s";
                         });

TEST_F(Input, RestartWithoutAClientTheNextClientIsServedBothWays) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  const int old_index = modem_->ifindex();
  modem_->remove();
  modem_->recreate();
  ASSERT_NE(old_index, modem_->ifindex());
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : open() in", 10s, 2));
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("after")));
  EXPECT_EQ(bytes_of("after"), client->read_exact(5, 10s));
  EXPECT_EQ(1, count("svnet0 went away, reopen"));
  EXPECT_EQ(0, count("sendto(-1)"));
  input_row("svnet0 removed and created again with no client (new index " +
                std::to_string(modem_->ifindex()) + " for " + std::to_string(old_index) + ")",
            "`" + seen("svnet0 went away").substr(2) +
                "`; the channel is reopened 3 s later and the next client is served both ways");
}

TEST_F(Input, LinkEventsOfAnotherInterfaceCostNothingAndLoseNothing) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  sim::SimModem other("other0");
  // 500 times down and up: 1000 link events of another interface.
  auto storm = [&] {
    for (int i = 0; i < 500; ++i) {
      other.set_up(false);
      other.set_up(true);
    }
  };
  // Alone, with the daemon otherwise idle: the events must not reach it.
  const double cpu_before = cpu_seconds(daemon.pid());
  const auto start = std::chrono::steady_clock::now();
  storm();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  EXPECT_LE(cpu, 0.05) << cpu << " s of CPU in " << wall << " s";
  // Again while datagrams go both ways through the echoing modem.
  std::thread again(storm);
  constexpr int kChunks = 200;
  Bytes sent, back;
  for (int i = 0; i < kChunks; ++i) {
    const Bytes chunk = pattern(64, static_cast<uint32_t>(i));
    ASSERT_TRUE(client.send_all(chunk));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    const Bytes got = client.read_exact(64, 10s);
    back.insert(back.end(), got.begin(), got.end());
  }
  again.join();
  EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes came back";
  EXPECT_EQ(0, count("svnet0 went away"));
  std::ostringstream outcome;
  outcome.precision(3);
  outcome << "1000 up/down events of other0: the daemon used " << cpu << " s of CPU over the "
          << wall << " s they took; again while " << kChunks
          << " chunks went both ways: none lost, no reopen";
  std::cout << outcome.str() << "\n";
  input_row("storm of link events on another interface", outcome.str());
}

TEST_F(Input, TenThousandSignalsInASecondEndOneWorkerAndNothingElse) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 5s));
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("before")));
  EXPECT_EQ(bytes_of("before"), client->read_exact(6, 10s));
  const auto start = std::chrono::steady_clock::now();
  // Main and the two workers, and a sanitizer's own thread if there is one.
  const size_t threads_before = daemon.threads().size();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(0, kill(daemon.pid(), SIGUSR1));
    if (i % 10 == 9) std::this_thread::sleep_for(900us);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Whichever handler was installed last ran each time: that worker ends,
  // the other and the process run on.
  ASSERT_TRUE(wait_until([&] { return daemon.threads().size() == threads_before - 1; }, 15s))
      << daemon.threads().size() << " threads";
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(daemon.running());
  EXPECT_EQ(threads_before - 1, daemon.threads().size());
  const auto threads = daemon.threads();
  const bool appl_left =
      std::find(threads.begin(), threads.end(), worker_tid("appl_thread")) == threads.end();
  if (appl_left) {
    // It closed its connection; the modem side still receives.
    EXPECT_TRUE(client->closed_by_peer(5s));
    ASSERT_TRUE(modem_->send_to_channel(bytes_of("alive")));
    EXPECT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 5", 10s));
  } else {
    // The channel went with the modem worker; the client is still read.
    ASSERT_TRUE(client->send_all(bytes_of("alive")));
    EXPECT_TRUE(daemon.wait_for_line("appl_thread() : read(5) : alive", 10s));
  }
  const int interrupted = count("Interrupted system call");
  input_row("10,000 SIGUSR1 to the process in " + std::to_string(seconds).substr(0, 4) +
                " s after start-up",
            std::string("the ") + (appl_left ? "application" : "modem") +
                " worker (its handler installed last) ended; " + std::to_string(interrupted) +
                " interrupted-call error lines; the other worker and the process ran on");
}

}  // namespace
