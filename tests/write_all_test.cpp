// write_all over socket pairs: partial writes, a full connection, a peer
// that has gone, and a stop request while it waits; its clock as a device
// reads it after days of uptime.
#include "modem/write_all.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include "core/bridge_state.h"

// The test binary is linked with --wrap=clock_gettime: the daemon's code
// reads the monotonic clock through this, shifted by a chosen uptime.
std::atomic<int> gExtraUptimeSeconds{0};

extern "C" int __real_clock_gettime(clockid_t id, timespec *ts);   // NOLINT
extern "C" int __wrap_clock_gettime(clockid_t id, timespec *ts) {  // NOLINT
  const int result = __real_clock_gettime(id, ts);
  if (result == 0 && id == CLOCK_MONOTONIC) ts->tv_sec += gExtraUptimeSeconds;
  return result;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  int writer = -1;
  int reader = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    writer = fds[0];
    reader = fds[1];
    // Small buffers so that a few kilobytes fill the connection.
    const int size = 4096;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Pair() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
};

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  return data;
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override { gKernelRunning = 1; }
  void TearDown() override {
    gKernelRunning = 1;
    gExtraUptimeSeconds = 0;
  }
};

// The give-up bound at boot and after 30 days of uptime, where the clock in
// milliseconds no longer fits a 32-bit long.
class WriteAllAtUptime : public WriteAll, public ::testing::WithParamInterface<int> {};

TEST_F(WriteAll, NothingToWrite) {
  Pair pair;
  EXPECT_EQ(0, write_all(pair.writer, nullptr, 0));
  EXPECT_EQ(0, write_all(pair.writer, nullptr, -5));
}

TEST_F(WriteAll, FullConnectionDrainedLaterGetsEveryByteInOrder) {
  Pair pair;
  const auto data = pattern(300000);
  std::vector<unsigned char> got;
  std::thread reader([&] {
    // Let the writer find the connection full before anything drains.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unsigned char chunk[777];
    while (got.size() < data.size()) {
      const ssize_t n = read(pair.reader, chunk, sizeof(chunk));
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  EXPECT_EQ(static_cast<int>(data.size()),
            write_all(pair.writer, data.data(), static_cast<int>(data.size())));
  reader.join();
  EXPECT_EQ(data, got);
}

TEST_P(WriteAllAtUptime, ConnectionThatNeverDrainsGivesUpWithoutSpinning) {
  gExtraUptimeSeconds = GetParam();
  Pair pair;
  const auto data = pattern(1 << 20);
  const double cpu_before = thread_cpu_seconds();
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, write_all(pair.writer, data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(EAGAIN, errno);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 9.5);
  EXPECT_LE(waited, 12.0);
  // A spinning retry would burn the whole 10 s.
  EXPECT_LT(thread_cpu_seconds() - cpu_before, 0.5);
}

INSTANTIATE_TEST_SUITE_P(WriteAll, WriteAllAtUptime, ::testing::Values(0, 30 * 24 * 3600),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return param.param == 0 ? std::string("Boot")
                                                   : std::string("ThirtyDays");
                         });

TEST_F(WriteAll, StopRequestEndsTheWait) {
  Pair pair;
  const auto data = pattern(1 << 20);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gKernelRunning = 0;
  });
  const auto start = Clock::now();
  EXPECT_EQ(-1, write_all(pair.writer, data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(EAGAIN, errno);
  stopper.join();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

TEST_F(WriteAll, PeerGoneIsEpipeNotDeath) {
  Pair pair;
  close(pair.reader);
  pair.reader = -1;
  const auto data = pattern(100);
  // The default SIGPIPE disposition would end this test process.
  ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
  errno = 0;
  EXPECT_EQ(-1, write_all(pair.writer, data.data(), 100));
  EXPECT_EQ(EPIPE, errno);
}

}  // namespace
