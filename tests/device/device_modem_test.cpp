// The modem worker against the kernel's Phonet stack and the simulated
// modem: opening the channel, relaying datagrams, failures and stops.
#include <algorithm>
#include <sstream>

#include "bridge_fixture.h"
#include "support/syscall_names.h"

namespace {

using ModemSide = Bridge;

// Between two of the modem worker's lines, a sleep of 3 s: never shorter
// (the stamps are whole ms), longer by what a busy host adds to a sleep in an
// emulated device.
void expect_three_seconds_apart(long from_ms, long to_ms) {
  const long ms = ms_between(from_ms, to_ms);
  EXPECT_GE(ms, 3000 - 1);
  EXPECT_LE(ms, 3000 + 1000);
}

TEST_F(ModemSide, WithoutTheInterfaceEveryAttemptFailsAtBindToDevice) {
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 2 ", 25s));
  const int descriptors = daemon.descriptor_count();
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 3 ", 10s));
  // Nothing of a failed attempt stays open.
  EXPECT_EQ(descriptors, daemon.descriptor_count());

  const auto all = lines();
  std::vector<long> attempt_ms;
  int failures = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text != "open_phonet: channel 58") continue;
    attempt_ms.push_back(all[i].ms);
    if (failures == 3) break;
    ASSERT_LT(i + 3, all.size());
    // Each attempt: its channel line first, then the failure and the count.
    EXPECT_EQ("open_phonet: Can't setsockopt(SO_BINDTODEVICE) to svnet0. No such device.",
              all[i + 1].text);
    EXPECT_EQ('E', all[i + 1].priority);
    EXPECT_EQ("kernel_thread() : open() error = 19 : No such device", all[i + 2].text);
    ++failures;
    EXPECT_EQ("kernel_thread() : need to reopen # " + std::to_string(failures) + " ---------",
              all[i + 3].text);
  }
  EXPECT_EQ(3, failures);
  for (size_t i = 1; i < attempt_ms.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    expect_three_seconds_apart(attempt_ms[i - 1], attempt_ms[i]);
  }
  EXPECT_EQ(0, count("Before the Kernel Read select"));
  matrix_row("channel open: SO_BINDTODEVICE fails (no svnet0)", "SO_BINDTODEVICE",
             "open() error = 19, need to reopen # N with N rising; next attempt 3 s later; never "
             "reaches the receive loop");
}

TEST_F(ModemSide, OpenCallsComeInTheirFixedOrderAndShape) {
  Daemon &daemon = start_daemon(
      traced({"-s", "64", "-e", std::string("trace=socket,setsockopt,bind,") + kFcntlCall}));
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 1 ", 25s));
  start_modem();
  ASSERT_TRUE(channel_open());
  EXPECT_EQ(1, count("kernel_thread() : open() in 1 times"));
  // Its line comes before it makes the socket non-blocking; the link watch's
  // filter comes last.
  const pid_t kernel = worker_tid("kernel_thread");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto calls = strace_lines_of(daemon.strace_output(), kernel);
        return !calls.empty() && calls.back().find("SO_ATTACH_FILTER") != std::string::npos;
      },
      5s));

  const auto calls = strace_lines_of(daemon.strace_output(), kernel);
  // The last attempt, from its socket call on.
  auto first = std::find_if(calls.rbegin(), calls.rend(), [](const std::string &c) {
    // Protocol 0, which strace names.
    return c.rfind("socket(AF_PHONET, SOCK_DGRAM, PN_PROTO_TRANSPORT)", 0) == 0;
  });
  ASSERT_NE(calls.rend(), first) << daemon.strace_output();
  std::vector<std::string> last(first.base() - 1, calls.end());
  ASSERT_GE(last.size(), 4U) << daemon.strace_output();
  EXPECT_NE(std::string::npos,
            last[1].find(
                "SOL_SOCKET, SO_BINDTODEVICE, \"svnet0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 16) = 0"))
      << last[1];
  // Object 0, device 0, resource 58 (':'), the rest zero.
  EXPECT_NE(
      std::string::npos,
      last[2].find(
          "{sa_family=AF_PHONET, sa_data=\"\\0\\0:\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\"}, 16) = 0"))
      << last[2];
  EXPECT_NE(std::string::npos, last[3].find("SOL_SOCKET, SO_RCVBUFFORCE, [262144], 4) = 0"))
      << last[3];
  // Then made non-blocking.
  ASSERT_GE(last.size(), 9U);
  EXPECT_NE(std::string::npos, last[5].find("F_SETFL, O_RDWR|O_NONBLOCK")) << last[5];
  // Then, once, the link watch: link events (group 1, RTMGRP_LINK) of the
  // interface just bound.
  EXPECT_EQ(0U, last[6].find("socket(AF_NETLINK, SOCK_RAW|SOCK_CLOEXEC|SOCK_NONBLOCK, "
                             "NETLINK_ROUTE)"))
      << last[6];
  EXPECT_NE(std::string::npos, last[7].find("nl_groups=0x000001}")) << last[7];
  EXPECT_NE(std::string::npos, last[8].find("SOL_SOCKET, SO_ATTACH_FILTER, {len=4")) << last[8];
}

TEST_F(ModemSide, DatagramsReachTheClientWholeOrCutTo2051) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();

  const Bytes small = pattern(300, 11);
  ASSERT_TRUE(modem_->send_to_channel(small));
  EXPECT_EQ(small, client->read_exact(300, 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : write(300) to Appl", 5s));
  EXPECT_EQ(30, count("kernel_thread() : read : ["));
  EXPECT_EQ(1, count("[ZARN-BPM] ===> read num : 300"));

  const Bytes large = pattern(3000, 12);
  ASSERT_TRUE(modem_->send_to_channel(large));
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 2051), client->read_exact(2051, 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : write(2051) to Appl", 5s));
  EXPECT_EQ(30 + 102, count("kernel_thread() : read : ["));
  // Nothing of the rest follows.
  EXPECT_TRUE(client->read_for(500ms).empty());
  // Each transfer's trace is complete.
  for (int n : {1, 2}) {
    const std::string who = "kernel_thread(" + std::to_string(n) + ")";
    EXPECT_EQ(1, count(who + " select / read start"));
    EXPECT_EQ(1, count(who + " read exit / write start"));
    EXPECT_EQ(1, count(who + " write exit"));
    EXPECT_EQ(1, count(": " + who + " end"));
  }
}

TEST_F(ModemSide, DatagramWithoutAClientIsLoggedAndDropped) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  ASSERT_TRUE(modem_->send_to_channel(pattern(100, 5)));
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 100", 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread(1) end", 5s));
  EXPECT_EQ(0, count("to Appl"));
  EXPECT_EQ(0, count("kernel_thread() : write("));
  matrix_row("datagram with no client (gClientFd 0)", "[ZARN-BPM] ===> read num : 100",
             "received, logged, dropped without a message");

  auto client = connect_client();
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("second")));
  EXPECT_EQ(bytes_of("second"), client->read_exact(6, 10s));
  EXPECT_TRUE(client->read_for(300ms).empty());
}

TEST_F(ModemSide, ZeroLengthDatagramIsADatagram) {
  start_modem();
  Daemon &daemon = start_daemon();
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(modem_->send_to_channel({}));
  ASSERT_TRUE(daemon.wait_for_line("[ZARN-BPM] ===> read num : 0", 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread(1) end", 5s));
  EXPECT_EQ(1, count("kernel_thread(1) write exit"));
  EXPECT_EQ(0, count("kernel_thread() : read : ["));
  EXPECT_EQ(0, count("kernel_thread() : read error"));

  ASSERT_TRUE(modem_->send_to_channel(bytes_of("after")));
  EXPECT_EQ(bytes_of("after"), client->read_exact(5, 10s));
  EXPECT_EQ(1, count("kernel_thread() : read : ["));
  // No reopen.
  EXPECT_EQ(1, count("open_phonet: channel 58"));
}

TEST_F(ModemSide, RefusedReceiveBufferLeavesNothingOpen) {
  start_modem();
  // The modem worker's second setsockopt is its first SO_RCVBUFFORCE.
  Daemon &daemon = start_daemon(
      traced({"-e", "trace=setsockopt", "-e", "inject=setsockopt:error=EPERM:when=2"}));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 15s));
  const auto before = socket_inodes(daemon.pid());
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 1 ", 15s));
  const auto all = lines();
  const int failed = find("open_phonet: Can't setsockopt(SO_RCVBUFFORCE)");
  ASSERT_GE(failed, 0);
  EXPECT_EQ("open_phonet: Can't setsockopt(SO_RCVBUFFORCE) to 262144. Operation not permitted.",
            all[static_cast<size_t>(failed)].text);
  EXPECT_EQ('E', all[static_cast<size_t>(failed)].priority);
  EXPECT_EQ(1, count("kernel_thread() : open() error = 1 : Operation not permitted"));
  // Until the next attempt the daemon holds no channel socket.
  EXPECT_EQ(0UL, channel_socket_inode());
  EXPECT_EQ(before, socket_inodes(daemon.pid()));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : open() in 1 times", 10s));
  EXPECT_NE(0UL, channel_socket_inode());
  matrix_row("channel open: SO_RCVBUFFORCE fails (EPERM)", "Can't setsockopt(SO_RCVBUFFORCE)",
             "socket closed, nothing left open; open() error, need to reopen # 1; next attempt "
             "opens");
}

TEST_F(ModemSide, ReceiveFailureClosesTheChannelAndReopensThreeSecondsLater) {
  Daemon &daemon =
      start_daemon(traced({"-e", std::string("trace=recvfrom,close,") + kSleepCallNames, "-e",
                           "inject=recvfrom:error=EIO:when=1"}));
  ASSERT_TRUE(daemon.wait_for_line("need to reopen # 2 ", 25s));
  start_modem();
  ASSERT_TRUE(channel_open());
  EXPECT_EQ(1, count("kernel_thread() : open() in 2 times"));
  auto client = connect_client();
  const unsigned long channel = channel_socket_inode();
  ASSERT_NE(0UL, channel);
  const auto held = socket_inodes(daemon.pid());
  ASSERT_NE(held.end(), std::find(held.begin(), held.end(), channel));

  ASSERT_TRUE(modem_->send_to_channel(bytes_of("boom")));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : read error = 5 : Input/output error", 10s));
  // The channel's descriptor goes at once: closed before the worker sleeps.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = socket_inodes(daemon.pid());
        return std::find(now.begin(), now.end(), channel) == now.end();
      },
      5s));
  const auto calls = strace_lines_of(daemon.strace_output(), worker_tid("kernel_thread"));
  const auto failed = std::find_if(calls.begin(), calls.end(), [](const std::string &call) {
    return call.find("(INJECTED)") != std::string::npos;
  });
  ASSERT_NE(calls.end(), failed) << daemon.strace_output();
  ASSERT_LT(failed + 1, calls.end()) << daemon.strace_output();
  EXPECT_EQ(0U, failed[1].find("close(")) << failed[1];
  // While the channel is away, client bytes are read and dropped silently.
  ASSERT_TRUE(client->send_all(bytes_of("gap")));
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : read(3) : gap", 5s));
  EXPECT_EQ(0, count("sendto("));

  ASSERT_TRUE(daemon.wait_for_line("kernel_thread() : open() in", 10s, 2));
  const auto all = lines();
  const int error_line = find("read error = 5");
  const int reopen = find("open_phonet: channel 58", error_line);
  ASSERT_GE(reopen, 0);
  expect_three_seconds_apart(all[static_cast<size_t>(error_line)].ms,
                             all[static_cast<size_t>(reopen)].ms);
  // The count is of the worker's life, not reset by the reopen.
  EXPECT_EQ(2, count("kernel_thread() : open() in 2 times"));
  // Only the two trace lines of the failed transfer.
  EXPECT_EQ(0, count("kernel_thread(1) write exit"));
  EXPECT_EQ(1, count("kernel_thread(1) read exit / write start"));

  ASSERT_TRUE(modem_->send_to_channel(bytes_of("again")));
  EXPECT_EQ(bytes_of("again"), client->read_exact(5, 10s));
  matrix_row("recvfrom fails (EIO)", "kernel_thread() : read error = 5",
             "channel closed at once, gPhonetFd 0 (client bytes dropped silently), reopened 3 s "
             "later; the open count goes on");
}

TEST_F(ModemSide, InterruptedReceiveKeepsTheChannel) {
  start_modem();
  Daemon &daemon =
      start_daemon(traced({"-e", "trace=recvfrom", "-e", "inject=recvfrom:error=EINTR:when=1"}));
  ASSERT_TRUE(channel_open());
  auto client = connect_client();
  ASSERT_TRUE(modem_->send_to_channel(bytes_of("kept")));
  // The datagram stays queued and the next pass receives it.
  EXPECT_EQ(bytes_of("kept"), client->read_exact(4, 10s));
  ASSERT_TRUE(daemon.wait_for_line("kernel_thread(2) end", 5s));
  EXPECT_EQ(1, count("kernel_thread() : read error = 4 : Interrupted system call"));
  for (const char *step : {"select / read start", "read exit / write start", "write exit"}) {
    EXPECT_EQ(1, count(std::string("kernel_thread(1) ") + step)) << step;
  }
  EXPECT_EQ(1, count(": kernel_thread(1) end"));
  EXPECT_EQ(1, count("open_phonet: channel 58"));
  matrix_row("recvfrom fails (EINTR)", "kernel_thread() : read error = 4",
             "end-of-transfer trace lines, flag test; channel kept, the datagram is received next");
}

TEST_F(ModemSide, SignalWhileWaitingInSelectEndsTheWorker) {
  start_modem();
  // The application worker comes late, so that only the modem worker's
  // handler is installed when the signal lands.
  auto strace = hold_back_application_worker(12000000);
  ASSERT_FALSE(strace.empty());
  strace.insert(strace.begin(), {"-e", std::string("trace=") + kCloneCall + ",rt_sigaction"});
  Daemon &daemon = start_daemon(traced(strace));
  ASSERT_TRUE(daemon.wait_for_line("Before the Kernel Read select", 20s));
  const pid_t kernel = worker_tid("kernel_thread");
  // The line comes just before the call: a signal landing between them only
  // clears the flag and the worker then waits for a datagram.
  ASSERT_TRUE(wait_until([&] { return waiting_in_select(kernel); }, 5s));
  // The handler must be the modem worker's own: the application worker, whose
  // handler would replace it, is not created yet when the signal is taken.
  ASSERT_TRUE(wait_until([&] { return application_worker_held_back(); }, 10s))
      << "the application worker was not held back";
  signal_thread(kernel);
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(kernel); }, 10s));
  ASSERT_TRUE(application_worker_held_back())
      << "the application worker was created before the modem worker took its signal";
  ASSERT_TRUE(
      daemon.wait_for_line("kernel_thread() : select error = 4 : Interrupted system call", 5s));
  // The worker ends and, ending, gives up its channel.
  EXPECT_TRUE(wait_until([] { return channel_socket_inode() == 0; }, 2s));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto t = daemon.threads();
        return std::find(t.begin(), t.end(), kernel) == t.end();
      },
      2s));
  EXPECT_EQ(1, count("select error"));
  EXPECT_EQ(1, count("Before the Kernel Read select"));
  matrix_row("modem worker: select fails with EINTR (its flag cleared)",
             "kernel_thread() : select error",
             "5 ms pause, flag test: the worker ends and closes its channel",
             "as designed; channel closed at the end (decided)");

  // Once the application worker is there, clear its flag too: the daemon
  // stops both workers and exits 0.
  // Its handler is in place once it logs the line after the installation.
  ASSERT_TRUE(daemon.wait_for_line("appl_thread() : accept -----", 20s)) << daemon.log();
  ASSERT_TRUE(wait_until([&] { return application_worker_in_accept(); }, 5s));
  signal_thread(daemon.pid());
  // The bound below runs from the handler, which a busy host can delay.
  ASSERT_TRUE(wait_until([&] { return took_sigusr1(daemon.pid()); }, 10s));
  const int status = daemon.wait_exit(6s);
  ASSERT_NE(-1, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const int appl_stop = find("ApplThread_Stop ---");
  const int accept_error = find("appl_thread() : accept error = 4 : Interrupted system call");
  const int kernel_stop = find("KernelThread_Stop ---");
  ASSERT_GE(appl_stop, 0);
  EXPECT_GT(accept_error, appl_stop);
  EXPECT_GT(kernel_stop, accept_error);
  EXPECT_EQ(1, count("accept error"));
  matrix_row("accept fails with EINTR (stop operation)", "appl_thread() : accept error = 4",
             "flag test: the worker ends; then the modem worker's stop; exit status 0");
}

}  // namespace
