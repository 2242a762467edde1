#include "write_all.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "../core/bridge_state.h"

namespace {

constexpr int64_t kNoProgressLimitMs = 10000;
// A stop request that lands just before poll is still seen this soon.
constexpr int64_t kPollSliceMs = 250;

// In 64 bits: where long is 32 bits, seconds times 1000 overflows it after
// 24.9 days of uptime.
int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

// Waits until fd can take more bytes. False when the caller should give up.
bool wait_writable(int fd, int64_t give_up_at_ms) {
  if (gKernelRunning == 0) {
    return false;
  }
  const int64_t left = give_up_at_ms - now_ms();
  if (left <= 0) {
    return false;
  }
  pollfd entry{fd, POLLOUT, 0};
  poll(&entry, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
  return true;
}

}  // namespace

int write_all(int fd, const unsigned char *data, int len) {
  if (len <= 0) {
    return 0;
  }
  int total = 0;
  // Armed at the first refusal after progress, so that a write that goes
  // straight through reads no clock.
  bool armed = false;
  int64_t give_up_at_ms = 0;
  while (total < len) {
    const ssize_t n =
        send(fd, data + total, static_cast<size_t>(len - total), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!armed) {
        give_up_at_ms = now_ms() + kNoProgressLimitMs;
        armed = true;
      }
      if (!wait_writable(fd, give_up_at_ms)) {
        errno = EAGAIN;
        return -1;
      }
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      return 0;
    }
    total += static_cast<int>(n);
    armed = false;
  }
  return total;
}
