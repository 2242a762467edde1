#include "appl_thread.h"

#include <cutils/sockets.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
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
#include "../modem/channel_address.h"

namespace {

constexpr char kName[] = "appl_thread";
constexpr char kSocketPath[] = "/dev/socket/zarnbrd";
// The name init creates the socket under (ANDROID_SOCKET_DIR/kControlSocketName).
constexpr char kControlSocketName[] = "zarnbrd";
constexpr int kBacklog = 5;

static_assert(sizeof(sockaddr_un) == 110, "bind is given the whole structure");

// A socket of its own, for a daemon started without init's (by hand, or on a
// host). Returns it bound, or -1 after its error line.
int bind_own_socket() {
  const int server = keep_off_stdio(socket(AF_UNIX, SOCK_STREAM, 0));
  if (server < 0) {
    ZLOGE("socket error = %d : %s\n", errno, strerror(errno));
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSocketPath, sizeof(kSocketPath));
  // A left-over socket file is not removed: a second daemon must not steal
  // the path from a running one.
  if (bind(server, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
    ZLOGE("bind error = %d : %s\n", errno, strerror(errno));
    return -1;
  }
  return server;
}

// Returns the listening socket, or -1 after its error line. On a device init
// has created, labelled and bound it, and removes it when the process is
// reaped; the daemon then only listens.
int open_server() {
  const int inherited = android_get_control_socket(kControlSocketName);
  const int server = inherited >= 0 ? keep_off_stdio(inherited) : bind_own_socket();
  if (server < 0) {
    if (inherited >= 0) {
      ZLOGE("socket error = %d : %s\n", errno, strerror(errno));
    }
    return -1;
  }
  if (listen(server, kBacklog) < 0) {
    ZLOGE("listen error = %d : %s\n", errno, strerror(errno));
    return -1;
  }
  return server;
}

void publish_client(int conn) {
  // The modem worker writes only under this lock, so it never sees the
  // connection before it is non-blocking.
  pthread_mutex_lock(&gClientFdLock);
  gClientFd = conn;
  make_non_blocking(conn);
  pthread_mutex_unlock(&gClientFdLock);
}

void close_client(int conn) {
  pthread_mutex_lock(&gClientFdLock);
  close(conn);
  gClientFd = 0;
  pthread_mutex_unlock(&gClientFdLock);
}

void forward_to_modem(const unsigned char *buffer, int len) {
  // Held for the whole forward so that the modem worker cannot close the
  // channel, and the number be reused, between the test and a send.
  pthread_mutex_lock(&gPhonetFdLock);
  if (gPhonetFd != 0) {
    int remaining = len;
    int position = 0;
    for (;;) {
      const ChannelAddress destination = channel_address();
      const int count = remaining < kTransferMax ? remaining : kTransferMax;
      const ssize_t sent = sendto(gPhonetFd, buffer + position, static_cast<size_t>(count), 0,
                                  &destination.generic, kChannelAddressLength);
      if (sent < 0) {
        ZLOGE("%s() : sendto(%d) Error! : errno=%d : %s\n", kName, static_cast<int>(sent), errno,
              strerror(errno));
        break;
      }
      ZLOGD("%s() : sendto(%d) to Kernel : %s\n", kName, static_cast<int>(sent),
            reinterpret_cast<const char *>(buffer));
      remaining -= static_cast<int>(sent);
      if (remaining <= 0 || sent == 0) {
        break;
      }
      position += static_cast<int>(sent);
    }
  }
  pthread_mutex_unlock(&gPhonetFdLock);
}

void log_send_buffer(int conn) {
  int send_buffer = 0;
  socklen_t length = sizeof(send_buffer);
  if (getsockopt(conn, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length) == 0) {
    ZLOGD("[ZARN-BPM] %s() : select / SOCKET SNDBUF : %d", kName, send_buffer);
  } else {
    ZLOGD("[ZARN-BPM] %s() : select / SOCKET SNDBUF ERROR ", kName);
  }
}

enum class ClientEnd { kGone, kStopped };

ClientEnd serve_client(int conn, unsigned char *buffer) {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(conn, &read_set);
  for (;;) {
    if (gApplRunning == 0) {
      return ClientEnd::kStopped;
    }
    fd_set ready = read_set;
    timeval timeout{kSelectTimeoutSeconds, 0};
    const int selected = select(conn + 1, &ready, nullptr, nullptr, &timeout);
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
    if (!FD_ISSET(conn, &ready)) {
      continue;
    }
    ZLOGD("%s() : found read data from mux channel\n", kName);
    const int transfer = count_transfer(gApplCount);
    timeval start{};
    gettimeofday(&start, nullptr);
    trace_read_start(kName, transfer, start);

    memset(buffer, 0, kTransferMax);
    log_send_buffer(conn);
    ssize_t got = 0;
    do {
      // End of stream sets no errno; a cleared one reports it as "Success".
      errno = 0;
      got = read(conn, buffer, kTransferMax);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ZLOGE("%s() : read error = %d : %s\n", kName, errno, strerror(errno));
      close_client(conn);
      return ClientEnd::kGone;
    }
    const int len = static_cast<int>(got);
    ZLOGD("%s() : read(%d) : %s\n", kName, len, reinterpret_cast<const char *>(buffer));
    timeval read_done{};
    gettimeofday(&read_done, nullptr);
    trace_read_exit(kName, transfer, read_done);
    hex_dump(kName, buffer, len);

    forward_to_modem(buffer, len);

    timeval end{};
    gettimeofday(&end, nullptr);
    trace_write_exit(kName, transfer, end);
    trace_total_time(kName, transfer, start, end);
  }
}

}  // namespace

void *appl_thread(void * /*arg*/) {
  ZLOGD("appl_thread(%d)\n", static_cast<int>(gettid()));
  const int installed = install_stop_handler(appl_sig_handler);
  if (installed != 0) {
    ZLOGD("sigaction returned %d\n", installed);
    // The thread result carries sigaction's int result.
    return reinterpret_cast<void *>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<intptr_t>(installed));
  }
  // Left open for the life of the process, as is the socket file.
  const int server = open_server();
  if (server < 0) {
    return nullptr;
  }
  ZLOGD("%s() : accept ----------------- \n", kName);
  unsigned char buffer[kTransferBufferSize] = {};
  bool test_flag = true;
  for (;;) {
    // Straight after a client has gone, accept comes first.
    if (test_flag && gApplRunning == 0) {
      break;
    }
    test_flag = true;
    sockaddr_un peer{};
    socklen_t peer_len = sizeof(peer);
    const int conn = keep_off_stdio(accept(server, reinterpret_cast<sockaddr *>(&peer), &peer_len));
    ZLOGD("%s() : server_sockfd accept ---\n", kName);
    if (conn < 0) {
      ZLOGE("%s() : accept error = %d : %s\n", kName, errno, strerror(errno));
      continue;
    }
    publish_client(conn);
    if (serve_client(conn, buffer) == ClientEnd::kStopped) {
      close_client(conn);
      break;
    }
    test_flag = false;
  }
  return nullptr;
}
