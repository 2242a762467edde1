// Every failing call the daemon checks, made to fail in the real daemon by
// strace's fault injection: the line it writes, its priority, and what the
// worker does next. strace counts calls per thread, so "when=1" fails the
// first such call of each thread that makes one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"
#include "support/syscall_names.h"

namespace {

using Faults = Bridge;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

DaemonOptions failing(const std::string &calls, const std::string &how) {
  return traced({"-e", "trace=" + calls, "-e", "inject=" + calls + ":" + how});
}

bool socket_file_exists() {
  struct stat st {};
  return stat("/dev/socket/zarnbrd", &st) == 0;
}

// Errno of a connect to the bridge's socket; 0 when it connects.
int connect_errno() {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/socket/zarnbrd");
  const int result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  const int error = result == 0 ? 0 : errno;
  close(fd);
  return error;
}

TEST_F(Faults, FailedSigactionEndsEachWorkerAtOnce) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime makes sigaction calls of its own (on the main thread, "
                    "or instead of the worker's), so the injection would not hit the worker's";
  }
  start_modem();
  Daemon &daemon = start_daemon(failing("rt_sigaction", "error=EINVAL:when=1"));
  ASSERT_TRUE(daemon.wait_for_line("sigaction returned -1", 15s, 2));
  // Neither the socket file nor the channel comes, not even after the modem
  // worker's first 3 s; only the main thread is left, supervising.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(socket_file_exists());
  EXPECT_EQ(0UL, channel_socket_inode());
  EXPECT_EQ(0, count("open_phonet"));
  EXPECT_EQ(1U, daemon.threads().size());
  EXPECT_TRUE(daemon.running());
  // Each worker wrote its own line, as a debug line, right after its greeting.
  for (const char *worker : {"kernel_thread", "appl_thread"}) {
    const pid_t tid = worker_tid(worker);
    int own = 0;
    for (const auto &line : lines()) {
      if (line.tid == tid && line.text == "sigaction returned -1") {
        EXPECT_EQ('D', line.priority);
        ++own;
      }
    }
    EXPECT_EQ(1, own) << worker;
  }
  matrix_row("sigaction fails (both workers)", "sigaction returned -1",
             "that worker ends; no socket file, no channel; main keeps supervising");
}

// A failing set-up call of the application worker; where the modem worker's
// open makes the same call, its first attempt fails too and the next succeeds.
struct SetupFault {
  const char *call;
  const char *error;
  const char *appl_line;
  const char *open_line;  // nullptr: the open makes no such call
};

class SetupFaults : public Bridge, public ::testing::WithParamInterface<SetupFault> {};

TEST_P(SetupFaults, EndTheApplicationSideWhileTheModemSideGoesOn) {
  const SetupFault &fault = GetParam();
  start_modem();
  Daemon &daemon =
      start_daemon(failing(fault.call, std::string("error=") + fault.error + ":when=1"));
  ASSERT_TRUE(daemon.wait_for_line(fault.appl_line, 15s)) << daemon.strace_output();
  EXPECT_EQ('E', seen(fault.appl_line)[0]);
  ASSERT_TRUE(channel_open());
  const bool open_fails = fault.open_line != nullptr;
  if (open_fails) {
    EXPECT_EQ('E', seen(fault.open_line)[0]);
    EXPECT_GT(find("kernel_thread() : need to reopen # 1 "), find(fault.open_line));
    EXPECT_EQ(1, count("kernel_thread() : open() in 1 times"));
  } else {
    EXPECT_EQ(1, count("kernel_thread() : open() in 0 times"));
  }
  // The modem side relays on; no client can be served.
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("still")));
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 5", 10s));
  EXPECT_EQ(0, count("accept"));
  EXPECT_NE(0, connect_errno());
  EXPECT_TRUE(daemon.running());
  matrix_row(std::string(fault.call) + " fails (" + fault.error + ")", fault.appl_line,
             std::string("application worker ends (connect: ") + strerror(connect_errno()) +
                 "); modem side relays on");
  if (open_fails) {
    matrix_row(std::string("channel open: ") + fault.call + " fails (" + fault.error + ")",
               fault.open_line,
               "then open() error and need to reopen # 1; next attempt 3 s later opens");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SetupFaults,
    ::testing::Values(SetupFault{"socket", "EMFILE", "socket error = 24 : Too many open files",
                                 "open_phonet: Can't open socket. Too many open files."},
                      SetupFault{"bind", "EACCES", "bind error = 13 : Permission denied",
                                 "open_phonet: Can't bind. Permission denied."},
                      SetupFault{"listen", "EOPNOTSUPP",
                                 "listen error = 95 : Operation not supported", nullptr}),
    [](const ::testing::TestParamInfo<SetupFault> &param) {
      return std::string(param.param.call);
    });

TEST_F(Faults, FailedAcceptIsRetriedAtOnce) {
  start_modem();
  // Every call, so that anything between the two accepts shows.
  Daemon &daemon = start_daemon(traced({"-e", "inject=accept,accept4:error=ECONNABORTED:when=1"}));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept error", 15s));
  // Its debug line first, then the error line, then straight back in accept.
  const int accepted = find("appl_thread() : server_sockfd accept ---");
  const int failed = find("appl_thread() : accept error");
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(accepted + 1, failed);
  EXPECT_EQ("appl_thread() : accept error = 103 : Software caused connection abort",
            lines()[static_cast<size_t>(failed)].text);
  // Back in accept with no pause: nothing the worker calls from the failed
  // accept to the next one waits.
  EXPECT_TRUE(wait_until([&] { return application_worker_in_accept(); }, 5s));
  const auto calls = strace_lines_of(daemon.strace_output(), worker_tid("appl_thread"));
  const auto injected = std::find_if(calls.begin(), calls.end(), [](const std::string &call) {
    return call.find("(INJECTED)") != std::string::npos;
  });
  ASSERT_NE(calls.end(), injected) << daemon.strace_output();
  const auto next = std::find_if(injected + 1, calls.end(), [](const std::string &call) {
    return call.rfind("accept", 0) == 0;
  });
  ASSERT_NE(calls.end(), next) << daemon.strace_output();
  for (auto call = injected + 1; call != next; ++call) {
    EXPECT_FALSE(is_waiting_call(*call)) << *call;
  }
  ASSERT_TRUE(channel_open());
  auto client = connect_client(1);
  ASSERT_TRUE(client->send_all(bytes_of("after")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_EQ(bytes_of("after"), modem_->received()[0].payload);
  EXPECT_EQ(1, count("accept error"));
  matrix_row("accept fails (ECONNABORTED)", "appl_thread() : accept error",
             "flag test, accept again at once; the next client is served");
}

// select failing, or timing out, in both workers: each pauses 5 ms, tests
// its flag and selects again, keeping its descriptor.
struct SelectFault {
  const char *name;
  const char *how;
  const char *suffix;
  char priority;
};

class SelectFaults : public Bridge, public ::testing::WithParamInterface<SelectFault> {};

TEST_P(SelectFaults, PauseAndSelectAgainKeepingTheDescriptor) {
  const SelectFault &fault = GetParam();
  start_modem();
  Daemon &daemon = start_daemon(failing("pselect6", fault.how));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  const std::string kernel_line = std::string("kernel_thread() : ") + fault.suffix;
  const std::string appl_line = std::string("appl_thread() : ") + fault.suffix;
  ASSERT_TRUE(daemon.wait_for_line(kernel_line, 10s));
  ASSERT_TRUE(daemon.wait_for_line(appl_line, 10s));
  EXPECT_EQ(fault.priority, seen(kernel_line)[0]);
  EXPECT_EQ(fault.priority, seen(appl_line)[0]);
  // The modem worker's next select comes after the 5 ms pause.
  ASSERT_TRUE(daemon.wait_for_line("Before the Kernel Read select", 5s, 2));
  const auto all = lines();
  const int failed = find(kernel_line);
  const int next = find("Before the Kernel Read select", failed);
  ASSERT_GT(next, failed);
  const long pause = all[static_cast<size_t>(next)].ms - all[static_cast<size_t>(failed)].ms;
  EXPECT_GE(pause, 4);
  EXPECT_LT(pause, 500);
  // Both directions still work on the same channel and connection.
  ASSERT_TRUE(client->send_all(bytes_of("up")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("down")));
  EXPECT_EQ(bytes_of("down"), client->read_exact(4, 10s));
  EXPECT_EQ(1, count("server_sockfd accept ---"));
  EXPECT_EQ(1, count("open_phonet: channel 58"));
  matrix_row(
      std::string("modem worker: select ") + fault.name, kernel_line,
      "5 ms pause (" + std::to_string(pause) + " ms seen), flag test, select again; channel kept");
  matrix_row(std::string("application worker: select ") + fault.name, appl_line,
             "5 ms pause, flag test, select again; connection kept");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SelectFaults,
    ::testing::Values(SelectFault{"fails (ENOMEM)", "error=ENOMEM:when=1",
                                  "select error = 12 : Cannot allocate memory", 'E'},
                      SelectFault{"times out", "retval=0:when=1",
                                  "select 5 sec timeout! retry after sleep 5000 usec", 'D'}),
    [](const ::testing::TestParamInfo<SelectFault> &param) {
      return std::string(param.param.priority == 'E' ? "Fails" : "TimesOut");
    });

// strace counts per thread, and the main thread's reads (the loader's, the
// log switch's) come first: failing read number N+1, past the main thread's
// N, hits the application worker's read of its (N+1)th chunk only.
class ReadFaults : public Bridge {
 protected:
  // Starts the daemon with the worker's read number `nth` failing as `how`
  // says and sends nth - 1 chunks that pass; nth < 1 when the dry run failed.
  int start_with_failing_read(const std::string &how) {
    const int main_reads = main_thread_calls("read");
    if (main_reads < 1) return -1;
    const int nth = main_reads + 1;
    start_modem();
    start_daemon(failing("read", how + ":when=" + std::to_string(nth)));
    if (!channel_open()) return -1;
    client_ = connect_client();
    for (int i = 1; i < nth; ++i) {
      if (!client_->send_all(bytes_of("pass")) ||
          !modem_->wait_received(static_cast<size_t>(i), 10s)) {
        return -1;
      }
    }
    return nth;
  }
  std::unique_ptr<Client> client_;
};

TEST_F(ReadFaults, FailedReadClosesTheConnectionAndTheNextClientIsServed) {
  const int nth = start_with_failing_read("error=EAGAIN");
  ASSERT_GT(nth, 0) << (daemon_ ? daemon_->log() : "");
  ASSERT_TRUE(client_->send_all(bytes_of("gone")));
  ASSERT_TRUE(daemon_->wait_for_line("appl_thread() : read error", 10s));
  EXPECT_EQ("E appl_thread() : read error = 11 : Resource temporarily unavailable",
            seen("appl_thread() : read error"));
  EXPECT_TRUE(client_->closed_by_peer(5s));
  auto next = connect_client(1);
  ASSERT_TRUE(next->send_all(bytes_of("next")));
  const auto sent_before = static_cast<size_t>(nth - 1);
  ASSERT_TRUE(modem_->wait_received(sent_before + 1, 10s));
  // The unread chunk went with the closed connection.
  EXPECT_EQ(bytes_of("next"), modem_->received()[sent_before].payload);
  EXPECT_EQ(sent_before + 1, modem_->received_count());
  // No trace line after the failed read's "select / read start".
  EXPECT_EQ(0, count("appl_thread(" + std::to_string(nth) + ") read exit"));
  matrix_row("read fails (EAGAIN)", "appl_thread() : read error",
             "connection closed (client sees end of stream), back to accept; next client served");
}

TEST_F(ReadFaults, InterruptedReadIsRepeatedSilently) {
  const int nth = start_with_failing_read("error=EINTR");
  ASSERT_GT(nth, 0) << (daemon_ ? daemon_->log() : "");
  ASSERT_TRUE(client_->send_all(bytes_of("whole")));
  ASSERT_TRUE(modem_->wait_received(static_cast<size_t>(nth), 10s));
  EXPECT_EQ(bytes_of("whole"), modem_->received()[static_cast<size_t>(nth - 1)].payload);
  ASSERT_TRUE(daemon_->wait_for_line("appl_thread(" + std::to_string(nth) + ") end", 5s));
  EXPECT_EQ(0, count("read error"));
  EXPECT_NE(std::string::npos,
            daemon_->strace_output().find("EINTR (Interrupted system call) (INJECTED)"))
      << "nothing was injected";
  matrix_row("read fails (EINTR)", "appl_thread() : read error",
             "read again at once, no line; the chunk goes out whole");
}

TEST_F(Faults, FailedSendBufferQueryOnlyChangesItsLine) {
  start_modem();
  Daemon &daemon = start_daemon(failing("getsockopt", "error=EBADF:when=1"));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  for (const char *chunk : {"one", "two"}) {
    ASSERT_TRUE(client->send_all(bytes_of(chunk)));
    ASSERT_TRUE(modem_->wait_received(chunk[0] == 'o' ? 1 : 2, 10s));
  }
  EXPECT_EQ(bytes_of("two"), modem_->received()[1].payload);
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] appl_thread() : select / SOCKET SNDBUF :", 5s));
  const int error = find("select / SOCKET SNDBUF ERROR");
  ASSERT_GE(error, 0);
  const LogLine line = lines()[static_cast<size_t>(error)];
  EXPECT_EQ('D', line.priority);
  EXPECT_EQ("[ZARN-BPM] appl_thread() : select / SOCKET SNDBUF ERROR ", line.text);
  EXPECT_EQ(1, count("SOCKET SNDBUF ERROR"));
  matrix_row("getsockopt(SO_SNDBUF) fails (EBADF)", "select / SOCKET SNDBUF ERROR",
             "nothing else: the chunk is read and sent");
}

TEST_F(Faults, FullChannelDropsTheChunkAndAFullClientIsWaitedFor) {
  start_modem();
  // The application worker's first sendto is its forward; the modem worker's
  // first send is its first write to the client.
  Daemon &daemon = start_daemon(failing(kSendCalls, "error=EAGAIN:when=1"));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("dropped")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : sendto(-1) Error!", 10s));
  EXPECT_EQ("E appl_thread() : sendto(-1) Error! : errno=11 : Resource temporarily unavailable",
            seen("sendto(-1) Error!"));
  ASSERT_TRUE(client->send_all(bytes_of("kept")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_EQ(bytes_of("kept"), modem_->received()[0].payload);
  // Toward the client EAGAIN means "wait until it drains": nothing is lost.
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("down")));
  EXPECT_EQ(bytes_of("down"), client->read_exact(4, 10s));
  EXPECT_TRUE(daemon.wait_for_line("kernel_thread() : write(4) to Appl", 5s));
  EXPECT_EQ(0, count("kernel_thread() : write(-1)"));
  EXPECT_EQ(1, count("server_sockfd accept ---"));
  matrix_row("sendto to the channel fails (EAGAIN)", "appl_thread() : sendto(-1) Error!",
             "rest of the chunk dropped; connection kept, the next chunk goes out");
  matrix_row("write to the client: EAGAIN", "kernel_thread() : write(4) to Appl",
             "waits for room (poll, at most 10 s without progress), then writes: nothing lost",
             "as mended (bounded wait)");
}

TEST_F(Faults, BrokenWritesLoseOneChunkEachAndKeepTheClient) {
  start_modem();
  Daemon &daemon = start_daemon(failing(kSendCalls, "error=EPIPE:when=1"));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("lost")));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : write(-1) error", 10s));
  EXPECT_EQ("E kernel_thread() : write(-1) error = 32 : Broken pipe",
            seen("kernel_thread() : write(-1) error"));
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("next")));
  EXPECT_EQ(bytes_of("next"), client->read_exact(4, 10s));
  ASSERT_TRUE(client->send_all(bytes_of("x")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : sendto(-1) Error! : errno=32", 10s));
  ASSERT_TRUE(client->send_all(bytes_of("y")));
  ASSERT_TRUE(modem_->wait_received(1, 10s));
  EXPECT_EQ(bytes_of("y"), modem_->received()[0].payload);
  EXPECT_TRUE(daemon.running());
  matrix_row("write to the client fails (EPIPE)", "kernel_thread() : write(-1) error",
             "that datagram lost; client kept, the next datagram arrives",
             "as designed; no SIGPIPE (mended)");
  matrix_row("sendto to the channel fails (EPIPE)", "appl_thread() : sendto(-1) Error!",
             "rest of the chunk dropped; connection kept");
}

TEST_F(Faults, RefusedInterfaceBindingFailsTheAttempt) {
  start_modem();
  Daemon &daemon = start_daemon(failing("setsockopt", "error=EPERM:when=1"));
  ASSERT_TRUE(channel_open());
  EXPECT_EQ("E open_phonet: Can't setsockopt(SO_BINDTODEVICE) to svnet0. Operation not permitted.",
            seen("SO_BINDTODEVICE"));
  EXPECT_GT(find("need to reopen # 1 "), find("SO_BINDTODEVICE"));
  EXPECT_EQ(1, count("kernel_thread() : open() in 1 times"));
  EXPECT_EQ(2, count("open_phonet: channel 58"));
  EXPECT_TRUE(daemon.running());
  matrix_row("channel open: SO_BINDTODEVICE fails (EPERM)", "SO_BINDTODEVICE",
             "then open() error and need to reopen # 1; next attempt 3 s later opens");
}

TEST_F(Faults, WithoutTheLinkWatchTheBridgeStillRelays) {
  start_modem(/*echo=*/true);
  // The modem worker's second socket is its link watch, after the channel's.
  Daemon &daemon = start_daemon(failing("socket", "error=EMFILE:when=2"));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : link watch error", 15s));
  EXPECT_EQ("E kernel_thread() : link watch error = 24 : Too many open files",
            seen("link watch error"));
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("both ways")));
  EXPECT_EQ(bytes_of("both ways"), client->read_exact(9, 10s));
  EXPECT_EQ(1, count("open_phonet: channel 58"));
  matrix_row("link watch: socket fails (EMFILE)", "link watch error",
             "relays both ways as before, without noticing a modem restart",
             "as mended (modem restart)");
}

TEST_F(Faults, FailingPrivilegeCallsAreIgnoredSilently) {
  start_modem(/*echo=*/true);
  Daemon &daemon =
      start_daemon(failing(std::string("prctl,capset,") + kSetuidCall, "error=EPERM:when=1"));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("as root")));
  EXPECT_EQ(bytes_of("as root"), client->read_exact(7, 10s));
  // The calls were made and failed; the daemon said nothing of it.
  const std::string trace = daemon.strace_output();
  for (const std::string &call : {std::string("prctl(PR_SET_KEEPCAPS, 1"),
                                  kSetuidCall + std::string("(1000)"), std::string("capset(")}) {
    EXPECT_NE(std::string::npos, trace.find(call)) << call << "\n" << trace;
  }
  EXPECT_NE(std::string::npos, trace.find("= -1 EPERM (Operation not permitted) (INJECTED)"));
  const auto all = lines();
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ("zarnbridged/gZarnBridgedLog=1", all[0].text);
  EXPECT_EQ("KernelThread_Start ---", all[1].text);
  // Still root: the change of user failed.
  EXPECT_EQ("0\t0\t0\t0", task_status_field(daemon.pid(), worker_tid("appl_thread"), "Uid"));
  matrix_row("prctl, setuid, capset fail (EPERM)", "KernelThread_Start ---",
             "no line of their own (the next line is the start of the modem worker); the daemon "
             "runs on with the rights it has");
}

TEST_F(Faults, StartedWithoutRootItGoesOnWithTheRightsItHas) {
  start_modem(/*echo=*/true);
  DaemonOptions options;
  options.run_as = 2000;
  // Its user may create the socket file, as an init script would arrange.
  options.prepare = [] { chmod("/dev/socket", 0777); };
  Daemon &daemon = start_daemon(options);
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 15s));
  ASSERT_TRUE(daemon.wait_for_line("open_phonet: channel 58", 10s));
  std::this_thread::sleep_for(1s);
  for (pid_t tid : daemon.threads()) {
    EXPECT_EQ("2000\t2000\t2000\t2000", task_status_field(daemon.pid(), tid, "Uid")) << tid;
    EXPECT_EQ("0000000000000000", task_status_field(daemon.pid(), tid, "CapEff")) << tid;
  }
  const auto all = lines();
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ("zarnbridged/gZarnBridgedLog=1", all[0].text);
  EXPECT_EQ("KernelThread_Start ---", all[1].text);
  // A client is still accepted and read.
  auto client = connect_client();
  ASSERT_TRUE(client->send_all(bytes_of("hi")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read(2) : hi", 10s));
  EXPECT_TRUE(daemon.running());
  const int failed = find("open_phonet: Can't");
  std::cout << "without root the channel open reads: "
            << (failed < 0 ? "(opened)" : lines()[static_cast<size_t>(failed)].text) << "\n";
  matrix_row(
      "started without root (uid 2000)", "KernelThread_Start ---",
      "no line about the privilege calls; clients served; the channel open fails as the "
      "missing rights make it: " +
          (failed < 0 ? std::string("(opened)") : lines()[static_cast<size_t>(failed)].text));
}

}  // namespace
