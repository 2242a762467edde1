#include "kernel_thread.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "../core/bridge_state.h"
#include "../core/descriptors.h"
#include "../core/handover.h"
#include "../core/log.h"
#include "../core/transfer.h"
#include "../core/transfer_log.h"
#include "channel_address.h"
#include "link_watch.h"
#include "open_phonet.h"
#include "write_all.h"

namespace {

constexpr char kName[] = "kernel_thread";
constexpr unsigned kReopenDelaySeconds = 3;

// Retries until the channel opens; deliberately deaf to the running flag, as
// a modem that is still coming up is the common case at boot.
int open_channel(int &failures) {
  for (;;) {
    sleep(kReopenDelaySeconds);
    gPhonetFd = open_phonet();
    const int fd = gPhonetFd;
    if (fd > 0) {
      ZLOGD("%s() : open() in %d times\n", kName, failures);
      make_non_blocking(fd);
      return fd;
    }
    ZLOGE("%s() : open() error = %d : %s\n", kName, errno, strerror(errno));
    ++failures;
    ZLOGE("%s() : need to reopen # %d ---------\n", kName, failures);
  }
}

// The application worker may be sending on the channel; it holds the lock
// for the whole send, so the number is never closed under it.
void drop_channel(int fd) {
  pthread_mutex_lock(&gPhonetFdLock);
  close(fd);
  gPhonetFd = 0;
  pthread_mutex_unlock(&gPhonetFdLock);
}

void relay_to_client(const unsigned char *data, int len) {
  // Held across the write so that the application worker cannot close the
  // connection, and the number be reused, while bytes go to it.
  pthread_mutex_lock(&gClientFdLock);
  const int client = gClientFd;
  if (client != 0) {
    const int result = write_all(client, data, len);
    if (result < 0) {
      ZLOGE("%s() : write(%d) error = %d : %s\n", kName, result, errno, strerror(errno));
    } else {
      ZLOGD("%s() : write(%d) to Appl\n", kName, result);
    }
  }
  pthread_mutex_unlock(&gClientFdLock);
}

enum class ChannelEnd { kFailed, kStopped };

// True when svnet0 is no longer the interface the channel is bound to (it was
// removed, or a new svnet0 replaced it), after its line. An interface taken
// down and up again is still the same one.
bool channel_interface_gone(int watch, int bound) {
  const int now = interface_now(watch);
  if (now == bound) {
    return false;
  }
  if (now == 0) {
    ZLOGE("%s() : svnet0 went away, reopen : index %d removed\n", kName, bound);
  } else {
    ZLOGE("%s() : svnet0 went away, reopen : index %d replaced by index %d\n", kName, bound, now);
  }
  return true;
}

bool link_changed(int watch, fd_set *ready, int bound) {
  return watch >= 0 && FD_ISSET(watch, ready) && link_events_concern(watch, bound) &&
         channel_interface_gone(watch, bound);
}

// watch is the link-event socket, or -1 when there is none.
ChannelEnd receive_until_failure(int fd, int watch, unsigned char *buffer) {
  // Any change after this look shows in the events that follow it. Those of
  // other interfaces are filtered out, where the kernel allows it.
  const int bound = watch >= 0 ? bound_interface(fd) : 0;
  if (watch >= 0 && bound > 0) {
    watch_only(watch, bound);
  }
  if (watch >= 0 && channel_interface_gone(watch, bound)) {
    return ChannelEnd::kFailed;
  }
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(fd, &read_set);
  if (watch >= 0) {
    FD_SET(watch, &read_set);
  }
  const int count = (watch > fd ? watch : fd) + 1;
  for (;;) {
    if (gKernelRunning == 0) {
      return ChannelEnd::kStopped;
    }
    ZLOGD("%s(%d) : Before the Kernel Read select\n", kName, 279);
    fd_set ready = read_set;
    timeval timeout{kSelectTimeoutSeconds, 0};
    const int selected = select(count, &ready, nullptr, nullptr, &timeout);
    ZLOGD("%s(%d) : After the Kernel Read select\n", kName, 282);
    if (selected < 0) {
      ZLOGE("%s() : select error = %d : %s\n", kName, errno, strerror(errno));
      usleep(kSelectRetryPauseUs);
      continue;
    }
    if (selected == 0) {
      ZLOGD("%s() : select 5 sec timeout! retry after sleep 5000 usec\n", kName);
      usleep(kSelectRetryPauseUs);
      continue;
    }
    if (!FD_ISSET(fd, &ready)) {
      if (link_changed(watch, &ready, bound)) {
        return ChannelEnd::kFailed;
      }
      continue;
    }
    ZLOGD("%s() : found read data from mux channel ret %d \n", kName, selected);

    memset(buffer, 0, kTransferMax);
    const int transfer = count_transfer(gKernelCount);
    timeval start{};
    gettimeofday(&start, nullptr);
    trace_read_start(kName, transfer, start);

    ChannelAddress sender{};
    socklen_t sender_len = sizeof(sender);
    const ssize_t received = recvfrom(fd, buffer, kTransferMax, 0, &sender.generic, &sender_len);
    timeval read_done{};
    gettimeofday(&read_done, nullptr);
    trace_read_exit(kName, transfer, read_done);

    // A zero-length datagram is a datagram, not a failure.
    if (received < 0) {
      ZLOGE("%s() : read error = %d : %s\n", kName, errno, strerror(errno));
      if (errno != EINTR) {
        return ChannelEnd::kFailed;
      }
    } else {
      const int len = static_cast<int>(received);
      ZLOGD("[ZARN-BPM] ===> read num : %d", len);
      hex_dump(kName, buffer, len);
      relay_to_client(buffer, len);
    }

    timeval end{};
    gettimeofday(&end, nullptr);
    trace_write_exit(kName, transfer, end);
    trace_total_time(kName, transfer, start, end);
    // A datagram that came with the news is relayed first.
    if (link_changed(watch, &ready, bound)) {
      return ChannelEnd::kFailed;
    }
  }
}

}  // namespace

void *kernel_thread(void * /*arg*/) {
  ZLOGD("kernel_thread(%d)\n", static_cast<int>(gettid()));
  const int installed = install_stop_handler(kernel_sig_handler);
  if (installed != 0) {
    ZLOGD("sigaction returned %d\n", installed);
    // The thread result carries sigaction's int result.
    return reinterpret_cast<void *>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<intptr_t>(installed));
  }
  int failures = 0;
  int watch = -1;
  unsigned char buffer[kTransferBufferSize] = {};
  for (;;) {
    const int fd = open_channel(failures);
    // Link events tell the worker when a modem restart has replaced svnet0.
    // Opened after the channel, so that the channel's calls come first; the
    // look at svnet0 that follows covers the moment in between. Without
    // them the worker relays as well, but cannot notice a restart.
    if (watch < 0) {
      watch = open_link_watch();
      if (watch < 0) {
        ZLOGE("%s() : link watch error = %d : %s\n", kName, errno, strerror(errno));
      }
    }
    const ChannelEnd end = receive_until_failure(fd, watch, buffer);
    // Closed in either case: once this worker is gone, nobody would read the
    // modem's answers, so client bytes are better dropped than sent.
    drop_channel(fd);
    if (end == ChannelEnd::kStopped) {
      if (watch >= 0) {
        close(watch);
      }
      return nullptr;
    }
  }
}
