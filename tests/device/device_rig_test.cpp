// The rig itself: a Phonet socket set up as the daemon's exchanges
// datagrams with the simulated modem over the real kernel stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "device_support.h"
#include "sim_modem.h"

// When this is not empty, SetUp skips every test with it as the reason, before any modem or socket
// is made.
extern std::string gSandboxSkipReason;

namespace {

using namespace std::chrono_literals;

class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSandboxSkipReason.empty()) GTEST_SKIP() << gSandboxSkipReason;
    modem_ = std::make_unique<sim::SimModem>();
    // The channel is opened before the port is looked up, so that find_channel_port (waiting up to
    // 2 s) can find this socket; a negative port fails the test.
    channel_ = open_channel_like_daemon();
    port_ = sim::SimModem::find_channel_port(2s);
    ASSERT_GE(port_, 0);
  }
  void TearDown() override {
    if (channel_ >= 0) close(channel_);
  }

  // One receive, waiting at most `limit`; -1 with errno on failure.
  ssize_t receive(Bytes *out, std::chrono::milliseconds limit, size_t room = 2051) {
    // Whole seconds and the remaining microseconds: 1500 ms gives {1, 500000}, 5 s gives {5, 0}.
    timeval timeout{static_cast<long>(limit.count() / 1000),
                    static_cast<long>((limit.count() % 1000) * 1000)};
    setsockopt(channel_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The buffer is `room` bytes, so a longer datagram comes back cut to 2051 by default.
    out->assign(room, 0);
    const ssize_t n = recv(channel_, out->data(), room, 0);
    // On failure or an empty datagram `out` is left empty, while the return value keeps -1 or 0
    // and errno stays as recv set it.
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }

  std::unique_ptr<sim::SimModem> modem_;
  int channel_ = -1;
  int port_ = -1;
};

TEST_F(Rig, OneAnd2051BytesBothWaysIntact) {
  for (size_t size : {size_t{1}, size_t{2051}}) {
    SCOPED_TRACE(size);
    const Bytes up = pattern(size, 1);
    // Cleared for each size, so that received()[0] is this size's frame.
    modem_->clear_received();
    ASSERT_EQ(static_cast<ssize_t>(size), send_to_modem(channel_, up)) << strerror(errno);
    ASSERT_TRUE(modem_->wait_received(1, 5s));
    const auto frame = modem_->received()[0];
    EXPECT_EQ(up, frame.payload);
    EXPECT_EQ(58, frame.res);
    EXPECT_EQ(0, frame.rdev);
    // The modem sees the daemon-like socket's own port as the sender, the same port that replies
    // are sent to.
    EXPECT_EQ(port_, frame.sobj);

    const Bytes down = pattern(size, 2);
    modem_->send_to(static_cast<uint8_t>(port_), down);
    Bytes got;
    ASSERT_EQ(static_cast<ssize_t>(size), receive(&got, 5s)) << strerror(errno);
    EXPECT_EQ(down, got);
  }
}

TEST_F(Rig, LongDatagramIsCutAndZeroLengthArrivesEmpty) {
  const Bytes long_one = pattern(3000, 3);
  modem_->send_to(static_cast<uint8_t>(port_), long_one);
  Bytes got;
  ASSERT_EQ(2051, receive(&got, 5s));
  EXPECT_EQ(Bytes(long_one.begin(), long_one.begin() + 2051), got);
  // The rest was discarded, not kept for the next receive.
  EXPECT_EQ(-1, recv(channel_, got.data(), 1, MSG_DONTWAIT));
  EXPECT_EQ(EAGAIN, errno);

  modem_->send_to(static_cast<uint8_t>(port_), {});
  // Cleared first, so the test shows that a zero return comes with no error set.
  errno = 0;
  EXPECT_EQ(0, receive(&got, 5s));
  EXPECT_EQ(0, errno);
}

TEST_F(Rig, InterfaceDownRefusesSends) {
  // While it is set down, a send fails with EHOSTUNREACH; setting it up again lets the next send
  // through.
  modem_->set_up(false);
  EXPECT_EQ(-1, send_to_modem(channel_, bytes_of("x")));
  EXPECT_EQ(EHOSTUNREACH, errno);
  modem_->set_up(true);
  EXPECT_EQ(1, send_to_modem(channel_, bytes_of("x")));
}

TEST_F(Rig, ThousandDatagramsKeepTheirOrderBothWays) {
  constexpr int kCount = 1000;
  // In batches that the device's queue and the socket's receive buffer hold,
  // so that order, not buffer space, is what is tested.
  constexpr int kBatch = 200;
  for (int first = 0; first < kCount; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      ASSERT_GT(send_to_modem(channel_, bytes_of("up-" + std::to_string(i))), 0) << strerror(errno);
    }
    // The count is cumulative: after the third batch it waits for 600 frames.
    ASSERT_TRUE(modem_->wait_received(static_cast<size_t>(first + kBatch), 20s))
        << modem_->received_count();
  }
  const auto frames = modem_->received();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(bytes_of("up-" + std::to_string(i)), frames[static_cast<size_t>(i)].payload);
  }

  for (int first = 0; first < kCount; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      modem_->send_to(static_cast<uint8_t>(port_), bytes_of("down-" + std::to_string(i)));
    }
    for (int i = first; i < first + kBatch; ++i) {
      Bytes got;
      // Each receive waits up to 5 s; datagram i must arrive i-th in its batch.
      ASSERT_GT(receive(&got, 5s), 0) << "datagram " << i << ": " << strerror(errno);
      ASSERT_EQ(bytes_of("down-" + std::to_string(i)), got);
    }
  }
}

}  // namespace
