// The application worker and the whole bridge: clients on
// /dev/socket/zarnbrd, datagrams to and from the simulated modem.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "bridge_fixture.h"
#include "support/syscall_names.h"

namespace {

using ApplSide = Bridge;

TEST_F(ApplSide, FiveBytesBecomeOneDatagramToResource58) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("hello")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread(1) end", 5s));
  const auto frames = modem_->received();
  ASSERT_EQ(1U, frames.size());
  EXPECT_EQ(bytes_of("hello"), frames[0].payload);
  EXPECT_EQ(58, frames[0].res);
  EXPECT_EQ(0, frames[0].rdev);
  EXPECT_EQ(0, frames[0].robj);
  EXPECT_EQ(1, count("appl_thread() : read : [68][65][6c][6c][6f][00][00][00][00][00]"));
  EXPECT_EQ(1, count("appl_thread() : read : ["));
  EXPECT_EQ(1, count("appl_thread() : sendto(5) to Kernel : hello"));
  for (const char *step : {"select / read start", "read exit / write start", "write exit"}) {
    EXPECT_EQ(1, count(std::string("appl_thread(1) ") + step)) << step;
  }
}

TEST_F(ApplSide, FiveThousandBytesGoAsDatagramsOfAtMost2051InOrder) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  const Bytes data = pattern(5000, 21);
  ASSERT_TRUE(client->send_all(data));
  ASSERT_TRUE(wait_until([&] { return concat(modem_->received()).size() >= 5000; }, 10s));
  const auto frames = modem_->received();
  EXPECT_EQ(data, concat(frames));
  EXPECT_GE(frames.size(), 3U);
  for (const auto &f : frames) EXPECT_LE(f.payload.size(), 2051U);
  // One datagram per read.
  ASSERT_TRUE(daemon.wait_for_line("sendto(", 5s, static_cast<int>(frames.size())));
  EXPECT_EQ(static_cast<int>(frames.size()), count("appl_thread() : read("));
}

TEST_F(ApplSide, BothWaysAtOnceEveryByteArrivesInOrder) {
  start_modem();
  start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  const int port = sim::SimModem::find_channel_port(5s);
  ASSERT_GE(port, 0);

  constexpr size_t kTotal = 2 << 20;
  // Neither side runs further ahead of its receiver than the buffers on the
  // way hold: what is tested is the relay, not buffer sizes.
  constexpr size_t kWindow = 96 * 1024;
  const Bytes up = pattern(kTotal, 31);
  const Bytes down = pattern(kTotal, 32);
  Bytes down_received;
  std::mutex down_lock;
  std::atomic<size_t> down_count{0};

  std::thread reader([&] {
    uint8_t chunk[8192];
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (down_count < kTotal && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client.fd(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = read(client.fd(), chunk, sizeof(chunk));
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(down_lock);
      down_received.insert(down_received.end(), chunk, chunk + n);
      down_count = down_received.size();
    }
  });
  std::thread modem_sender([&] {
    std::mt19937 sizes(7);
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
      if (sent - down_count > kWindow) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const size_t n = std::min<size_t>(1 + sizes() % 2051, kTotal - sent);
      modem_->send_to(static_cast<uint8_t>(port),
                      Bytes(down.begin() + static_cast<long>(sent),
                            down.begin() + static_cast<long>(sent + n)));
      sent += n;
    }
  });
  std::mt19937 sizes(9);
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  size_t up_count = 0;
  while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
    const auto frames = modem_->received_count();
    if (frames > 0 && frames % 64 == 0) up_count = concat(modem_->received()).size();
    if (sent - up_count > kWindow) {
      up_count = concat(modem_->received()).size();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const size_t n = std::min<size_t>(1 + sizes() % 4000, kTotal - sent);
    ASSERT_TRUE(client.send_all(
        Bytes(up.begin() + static_cast<long>(sent), up.begin() + static_cast<long>(sent + n))));
    sent += n;
  }
  modem_sender.join();
  reader.join();
  EXPECT_TRUE(wait_until([&] { return concat(modem_->received()).size() >= kTotal; }, 30s));
  EXPECT_TRUE(concat(modem_->received()) == up) << "uplink: " << concat(modem_->received()).size()
                                                << " of " << kTotal << " bytes, or out of order";
  std::lock_guard<std::mutex> hold(down_lock);
  EXPECT_TRUE(down_received == down)
      << "downlink: " << down_received.size() << " of " << kTotal << " bytes, or out of order";
  // Nothing was refused on the way.
  EXPECT_EQ(0, count("Error"));
  EXPECT_EQ(0, count("error"));
}

TEST_F(ApplSide, ClientThatClosesWithoutWritingLeavesOneCleanReadError) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  { auto silent = connect_client(); }
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read error", 5s));
  auto next = connect_client(1);
  ASSERT_TRUE(next->send_all(bytes_of("next")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_EQ(bytes_of("next"), modem_->received()[0].payload);
  EXPECT_EQ(1, count("appl_thread() : read error"));
  EXPECT_EQ(1, count("appl_thread() : read error = 0 : Success"));
  matrix_row("read returns 0 (client closed)", "appl_thread() : read error",
             "connection closed, gClientFd 0, back to accept; the next client is served");
}

TEST_F(ApplSide, SecondClientIsServedOnlyAfterTheFirstHasGone) {
  start_modem();
  start_daemon();
  ASSERT_TRUE(channel_open());
  auto first = connect_client();
  Client second;
  ASSERT_TRUE(second.connected());  // waits in the backlog
  ASSERT_TRUE(second.send_all(bytes_of("two")));
  ASSERT_TRUE(first->send_all(bytes_of("one")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_FALSE(modem_->wait_received(2, 1s));
  EXPECT_EQ(1, count("server_sockfd accept ---"));

  first->close_now();
  ASSERT_TRUE(modem_->wait_received(2, 10s));
  const auto frames = modem_->received();
  EXPECT_EQ(bytes_of("one"), frames[0].payload);
  EXPECT_EQ(bytes_of("two"), frames[1].payload);
  // The second accept came after the first client's end of stream.
  const int end_of_first = find("read error");
  ASSERT_GE(end_of_first, 0);
  EXPECT_GT(find("server_sockfd accept ---", end_of_first + 1), end_of_first);
}

TEST_F(ApplSide, BytesBeforeTheChannelExistsAreDroppedSilently) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 15s));
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("early")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read(5) : early", 5s));
  // The modem worker's first open comes 3 s after its start.
  ASSERT_EQ(-1, find("open_phonet: channel 58")) << "the channel opened before the bytes came";
  EXPECT_EQ(0, count("sendto("));
  ASSERT_TRUE(channel_open());
  EXPECT_EQ(0U, modem_->received_count());
  matrix_row("no modem channel (gPhonetFd 0)", "appl_thread() : read(5) : early",
             "the chunk is read, logged and dropped without a message");
}

TEST_F(ApplSide, WithoutTheInterfaceEachChunkGivesOneSendtoError) {
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 1 ", 15s));
  auto client = connect_client();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(client->send_all(bytes_of("chunk")));
    ASSERT_TRUE(daemon.wait_for_line("appl_thread(" + std::to_string(i) + ") end", 5s));
  }
  EXPECT_EQ(2, count("appl_thread() : sendto(-1) Error! : errno=9 : Bad file descriptor"));
  EXPECT_EQ(2, count("sendto("));
  matrix_row("last channel open failed (gPhonetFd -1)", "appl_thread() : sendto(-1) Error!",
             "one sendto error line per chunk; connection kept");
}

// Holds back the application worker so that the modem worker's handler is
// installed first, then waits until both are in place.
void start_with_application_worker_last(Bridge &test, Daemon *&daemon) {
  auto strace = hold_back_application_worker(4000000);
  ASSERT_FALSE(strace.empty());
  strace.insert(strace.begin(), {"-e", std::string("trace=") + kCloneCall + ",rt_sigaction"});
  daemon = &test.start_daemon(traced(strace));
  ASSERT_TRUE(daemon->wait_for_line("kernel_thread(", 15s));
  ASSERT_TRUE(wait_until([&] { return catches_sigusr1(daemon->pid()); }, 5s));
  // The handler installed is the modem worker's: the application worker
  // logs its greeting before it installs its own.
  ASSERT_EQ(0, test.count("appl_thread(")) << "the application worker was not held back";
  // Its handler is in place once it logs the line after the installation.
  ASSERT_TRUE(daemon->wait_for_line("appl_thread() : accept -----", 20s)) << daemon->log();
  ASSERT_TRUE(wait_until([&] { return test.application_worker_in_accept(); }, 5s));
}

TEST_F(ApplSide, FlagClearedDuringSelectIsNoticedAfterTheNextChunk) {
  start_modem();
  Daemon *daemon = nullptr;
  start_with_application_worker_last(*this, daemon);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(wait_until([&] { return waiting_in_select(worker_tid("appl_thread")); }, 5s));
  // Taken by the main thread: clears the application worker's flag without
  // interrupting its select.
  signal_thread(daemon->pid());
  // Until the main thread has run the handler the flag is still set, and on
  // a busy host that can come after the chunk.
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(daemon->pid()); }, 10s));
  // The modem worker's flag stays set, so the daemon runs on; the
  // application worker relays the chunk that ends its select, then notices.
  ASSERT_TRUE(client->send_all(bytes_of("x")));
  EXPECT_TRUE(client->closed_by_peer(10s));
  EXPECT_TRUE(modem_->wait_received(1, 5s));
  EXPECT_EQ(0, count("select error"));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ApplSide, StopOperationInterruptsSelectAfterOneSelectError) {
  // Without svnet0 the modem worker stays in its open loop, deaf to its
  // flag, so the stop operations are what ends the process.
  Daemon *daemon = nullptr;
  auto strace = hold_back_application_worker(6000000);
  ASSERT_FALSE(strace.empty());
  strace.insert(strace.begin(), {"-e", std::string("trace=") + kCloneCall + ",rt_sigaction"});
  daemon = &start_daemon(traced(strace));
  ASSERT_TRUE(daemon->wait_for_line("kernel_thread(", 15s));
  ASSERT_TRUE(wait_until([&] { return catches_sigusr1(daemon->pid()); }, 5s));
  // Only the modem worker's handler exists while the application worker is
  // not yet created: its flag is cleared. The log can lag behind the
  // process, so that is checked in /proc, before and after the handler ran.
  ASSERT_TRUE(wait_until([&] { return application_worker_held_back(); }, 10s))
      << "the application worker was not held back";
  const pid_t kernel = worker_tid("kernel_thread");
  signal_thread(kernel);
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(kernel); }, 10s));
  ASSERT_TRUE(application_worker_held_back())
      << "the application worker was created before the modem worker took its signal";
  // Its handler is in place once it logs the line after the installation.
  ASSERT_TRUE(daemon->wait_for_line("appl_thread() : accept -----", 20s)) << daemon->log();
  auto client = connect_client();
  ASSERT_TRUE(wait_until([&] { return waiting_in_select(worker_tid("appl_thread")); }, 5s));
  // Now the application worker's flag, from the main thread: its select is
  // not interrupted, but the supervision loop sees both flags cleared.
  signal_thread(daemon->pid());
  EXPECT_TRUE(client->closed_by_peer(10s));
  const int status = daemon->wait_exit(10s);
  ASSERT_NE(-1, status) << daemon->strace_output();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const int appl_stop = find("ApplThread_Stop ---");
  ASSERT_GE(appl_stop, 0);
  const int select_error = find("appl_thread() : select error = 4 : Interrupted system call");
  EXPECT_GT(select_error, appl_stop);
  EXPECT_EQ(1, count("appl_thread() : select error"));
  EXPECT_GT(find("KernelThread_Stop ---"), select_error);
  matrix_row("application worker: select fails with EINTR (stop operation)",
             "appl_thread() : select error = 4",
             "5 ms pause, flag test: the worker closes its connection and ends; exit status 0");
}

TEST_F(ApplSide, FlagClearedWithoutInterruptingAcceptEndsAtTheNextClient) {
  start_modem();
  Daemon *daemon = nullptr;
  start_with_application_worker_last(*this, daemon);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(channel_open());
  signal_thread(daemon->pid());
  // Until the main thread has run the handler the flag is still set, and on
  // a busy host that can come after the client.
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(daemon->pid()); }, 10s));
  // The worker is still in accept; the next client is accepted and closed
  // at once, so it is never seen held as a served one.
  Client client;
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closed_by_peer(10s));
  Client later;
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(later.send_all(bytes_of("nobody")));
  EXPECT_FALSE(modem_->wait_received(1, 1s));
  EXPECT_EQ(1, count("server_sockfd accept ---"));
  EXPECT_EQ(0, count("accept error"));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ApplSide, LeftOverSocketFileEndsOnlyTheApplicationSide) {
  start_modem();
  DaemonOptions options;
  options.prepare = [] {
    // A socket file as a crashed earlier run leaves it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/socket/zarnbrd");
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    close(fd);
  };
  Daemon &daemon = start_daemon(options);
  ASSERT_TRUE(daemon.wait_for_line("bind error", 15s));
  ASSERT_TRUE(channel_open());
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("ping")));
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 4", 10s));
  EXPECT_EQ(1, count("bind error = 98 : Address already in use"));
  EXPECT_EQ(0, count("accept"));
  EXPECT_TRUE(daemon.running());
  matrix_row("bind fails (left-over socket file)", "bind error",
             "application worker ends; the modem side and the process run on");
}

TEST_F(ApplSide, ThousandClientsInARowEachGetOnlyTheirOwnBytes) {
  start_modem(/*echo=*/true);
  Daemon &daemon = start_daemon(with_logging("0"));
  ASSERT_TRUE(channel_bound());
  {
    Client warm_up;
    ASSERT_TRUE(warm_up.connected());
  }
  // Counted once the daemon has closed the warm-up's connection: on a busy
  // host that can take longer than any fixed pause.
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read error", 10s));
  ASSERT_TRUE(wait_until([&] { return !holds_published_client(daemon.pid()); }, 10s));
  const int descriptors = daemon.descriptor_count();

  // The modem also sends on its own, to whichever client is there.
  std::atomic<bool> stop{false};
  const int port = sim::SimModem::find_channel_port(5s);
  ASSERT_GE(port, 0);
  std::thread noise([&] {
    while (!stop) {
      modem_->send_to(static_cast<uint8_t>(port), bytes_of("noise"));
      std::this_thread::sleep_for(3ms);
    }
  });
  int misdelivered = 0;
  int missing = 0;
  int clients = 1;  // the warm-up
  for (int i = 0; i < 1000 && misdelivered == 0 && missing < 5; ++i, ++clients) {
    Client client;
    ASSERT_TRUE(client.connected()) << "client " << i;
    const std::string mine = "client-" + std::to_string(i) + ";";
    ASSERT_TRUE(client.send_all(bytes_of(mine)));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(mine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const Bytes more = client.read_exact(1, 200ms);
      got.append(more.begin(), more.end());
      const Bytes rest = client.read_for(1ms);
      got.append(rest.begin(), rest.end());
    }
    if (got.find(mine) == std::string::npos) ++missing;
    // Whole datagrams only: this client's own echo and the modem's noise.
    std::string left = got;
    for (size_t at; (at = left.find(mine)) != std::string::npos;) left.erase(at, mine.size());
    for (size_t at; (at = left.find("noise")) != std::string::npos;) left.erase(at, 5);
    if (!left.empty()) {
      ++misdelivered;
      ADD_FAILURE() << "client " << i << " got bytes that were not its own: " << left;
    }
  }
  stop = true;
  noise.join();
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, misdelivered);
  EXPECT_TRUE(wait_until([&] { return daemon.descriptor_count() == descriptors; }, 5s))
      << daemon.descriptor_count() << " descriptors, " << descriptors << " before";
  // Error lines: one end of stream per client, and writes of the noise that
  // met a client on its way out; nothing else.
  EXPECT_TRUE(daemon.wait_for_line("appl_thread() : read error", 10s, clients));
  int ends = 0;
  int writes = 0;
  for (const auto &text : texts(lines(), 'E')) {
    if (is_client_end(text)) {
      ++ends;
    } else {
      EXPECT_TRUE(is_write_to_a_leaving_client(text)) << text;
      ++writes;
    }
  }
  EXPECT_EQ(clients, ends);
  std::cout << clients << " clients, " << ends << " ends of stream, " << writes
            << " writes to a leaving client\n";
}

}  // namespace

namespace {

TEST_F(ApplSide, StartedWithStandardDescriptorsClosedKeepsSocketsOffThem) {
  start_modem(/*echo=*/true);
  DaemonOptions options;
  options.close_fds = {0, 1, 2};  // the log goes nowhere in this run
  Daemon &daemon = start_daemon(options);
  ASSERT_TRUE(channel_bound());
  Client client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_all(bytes_of("through")));
  EXPECT_EQ(bytes_of("through"), client.read_exact(7, 10s));
  // Descriptors 0, 1 and 2 stay closed: no socket of the daemon took them.
  for (int fd = 0; fd <= 2; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(-1, readlink(link.c_str(), target, sizeof(target) - 1)) << fd << " -> " << target;
  }
  // Listener, client, channel, link watch.
  EXPECT_EQ(4U, socket_inodes(daemon.pid()).size());
}

}  // namespace
