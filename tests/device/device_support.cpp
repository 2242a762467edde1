/*
 * Support routines for the device tests: deterministic byte patterns, a socket client whose reads
 * stop at a deadline, thin forwards to the sim channel helpers, probes that inspect sockets
 * through /proc, and filters for `strace -f` text. The per-process probes share
 * socket_descriptors, which maps a process's /proc fd entries to socket inodes. Each probe then
 * looks for those inodes in a system-wide /proc/net table, read line by line; it skips the header
 * line and any line whose fields do not parse. channel_socket_inode reads /proc/net/phonet alone
 * and needs no process.
 */
#include "device_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "phonet_channel.h"
#include "support/sandbox.h"

using Clock = std::chrono::steady_clock;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(size_t n, uint32_t seed) {
  Bytes data(n);
  // Seed 0 starts the state at 1, not 0; the xorshift steps below would keep a zero state at zero
  // and give all-zero bytes.
  uint32_t x = seed * 2654435761U + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the state after one xorshift round, so the same n and seed
    // always give the same bytes.
    data[i] = static_cast<uint8_t>(x);
  }
  return data;
}

Client::Client(std::chrono::milliseconds limit) {
  wait_until(
      [&] {
        // Each attempt overwrites fd_, so after the wait fd_ holds the last attempt's result;
        // connected() tells the caller whether any attempt succeeded.
        fd_ = connect_bridge();
        return fd_ >= 0;
      },
      limit);
}

Client::~Client() { close_now(); }

void Client::close_now() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 lets a second call, or the destructor after an explicit close, do nothing
  // instead of closing the number twice.
  fd_ = -1;
}

bool Client::send_all(const Bytes &data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a connection the daemon has closed into an error return
    // instead of a SIGPIPE that would kill the test. A short send only advances `done`, and the
    // loop resends the rest.
    const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes Client::read_exact(size_t n, std::chrono::milliseconds limit) {
  Bytes out;
  const auto deadline = Clock::now() + limit;
  uint8_t chunk[65536];
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is cut down to whole milliseconds, so under 1 ms left counts as expired.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or interrupt goes back to the deadline check rather than failing; only the
    // deadline ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // The read asks for at most what is still missing, so bytes beyond n stay in the socket for
    // the next call. For example, with n = 10 and 4 bytes already read, it asks for 6.
    const ssize_t got = read(fd_, chunk, std::min(sizeof(chunk), n - out.size()));
    // End of stream or a read error stops early, and the caller gets the partial bytes. For
    // example, 4 bytes then a close returns those 4.
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

Bytes Client::read_for(std::chrono::milliseconds limit) {
  // Half of SIZE_MAX is never reached in practice, so only the deadline or the peer closing ends
  // the read.
  return read_exact(static_cast<size_t>(-1) / 2, limit);
}

bool Client::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint8_t chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Data that is still pending is read and thrown away, because end of stream shows only after
    // all queued bytes have been read.
    const ssize_t got = read(fd_, chunk, sizeof(chunk));
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    // Any error other than a reset reads as "not closed".
    if (got < 0) return false;
  }
}

int open_channel_like_daemon() { return sim::open_channel_like_daemon(); }

ssize_t send_to_modem(int fd, const Bytes &data) {
  return sim::send_to_modem(fd, data.data(), data.size());
}

namespace {

// Each socket among a process's descriptors: its descriptor number (as named
// in /proc) and its inode.
std::vector<std::pair<std::string, unsigned long>> socket_descriptors(pid_t pid) {
  std::vector<std::pair<std::string, unsigned long>> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  // If the process is gone or its fd directory cannot be read, the result is an empty list.
  if (d == nullptr) return sockets;
  while (dirent *entry = readdir(d)) {
    // readlink writes no terminating NUL. The zeroed buffer and the size minus one keep the target
    // a valid C string for sscanf.
    char target[128] = {};
    const std::string path = dir + "/" + entry->d_name;
    // Entries such as "." and "..", which are not links, fail readlink and are skipped.
    if (readlink(path.c_str(), target, sizeof(target) - 1) <= 0) continue;
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) sockets.emplace_back(entry->d_name, inode);
  }
  closedir(d);
  return sockets;
}

}  // namespace

std::vector<unsigned long> socket_inodes(pid_t pid) {
  std::vector<unsigned long> inodes;
  for (const auto &socket : socket_descriptors(pid)) inodes.push_back(socket.second);
  return inodes;
}

bool holds_link_watch(pid_t pid) {
  const auto held = socket_inodes(pid);
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk;
    int protocol = -1;
    unsigned long port = 0, groups = 0, inode = 0;
    std::string rmem, wmem, dump, locks, drops;
    // groups is a hex column. The stream is switched back to decimal for the columns after it, and
    // the port and the other skipped columns are only read to reach the inode.
    if (!(fields >> sk >> protocol >> port >> std::hex >> groups >> std::dec >> rmem >> wmem >>
          dump >> locks >> drops >> inode)) {
      continue;
    }
    // Protocol 0 is NETLINK_ROUTE, and bit 0 of the group mask is the link group. The socket must
    // also be one of the process's own inodes.
    if (protocol == 0 && (groups & 1) != 0 &&
        std::find(held.begin(), held.end(), inode) != held.end()) {
      return true;
    }
  }
  return false;
}

namespace {

// Inodes of the connected stream sockets of the local domain, all processes.
std::vector<unsigned long> connected_stream_inodes() {
  std::vector<unsigned long> inodes;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol;
    unsigned long flags = 0, type = 0, state = 0, inode = 0;
    // Flags, type and state are hex columns; the inode that follows is decimal.
    if (!(fields >> num >> refs >> protocol >> std::hex >> flags >> type >> state >> std::dec >>
          inode)) {
      continue;
    }
    constexpr unsigned long kStream = 1, kConnected = 3;
    // Type 1 is SOCK_STREAM and state 3 is SS_CONNECTED. Listening sockets and datagram sockets
    // are left out.
    if (type == kStream && state == kConnected) inodes.push_back(inode);
  }
  return inodes;
}

// The descriptor's open flags, from its fdinfo.
unsigned long open_flags(pid_t pid, const std::string &fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key;
  unsigned long flags = 0;
  while (info >> key) {
    // The fdinfo flags field is octal. A missing file or field gives 0, which reads as a blocking
    // descriptor.
    if (key == "flags:" && info >> std::oct >> flags) return flags;
  }
  return 0;
}

}  // namespace

bool holds_published_client(pid_t pid) {
  const auto connected = connected_stream_inodes();
  for (const auto &[fd, inode] : socket_descriptors(pid)) {
    if (std::find(connected.begin(), connected.end(), inode) != connected.end() &&
        (open_flags(pid, fd) & O_NONBLOCK) != 0) {
      return true;
    }
  }
  return false;
}

unsigned long channel_socket_inode() {
  std::ifstream in("/proc/net/phonet");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string protocol, addresses, state, queues, uid;
    unsigned long inode = 0;
    if (!(fields >> protocol >> addresses >> state >> queues >> uid >> inode)) continue;
    // Only the last two characters of the address column are compared. The first line ending in 3A
    // wins, and 0 means no line matched.
    if (addresses.size() >= 2 && addresses.substr(addresses.size() - 2) == "3A") return inode;
  }
  return 0;
}

std::vector<std::string> strace_lines_of(const std::string &trace, pid_t tid) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  std::string line;
  const std::string prefix = std::to_string(tid) + " ";
  while (std::getline(in, line)) {
    // The tid and a space must start the line, so the tid 12 prefix "12 " does not match a line
    // from thread 123.
    if (line.rfind(prefix, 0) == 0) {
      // strace may pad after the tid, so all leading spaces after the prefix are dropped. For
      // example, "1234  read(3" with tid 1234 becomes "read(3".
      out.push_back(line.substr(line.find_first_not_of(' ', prefix.size())));
    }
  }
  return out;
}

bool is_waiting_call(const std::string &line) {
  static const char *const kCalls[] = {"clock_nanosleep", "nanosleep",  "pselect6",
                                       "select",          "_newselect", "poll",
                                       "ppoll",           "epoll_wait", "epoll_pwait"};
  // The name alone, or with a suffix such as _time64.
  return std::any_of(std::begin(kCalls), std::end(kCalls), [&](const char *call) {
    // Only the start of the line counts, so "nanosleep" does not match "clock_nanosleep(". "poll_"
    // admits suffixed names such as a _time64 variant.
    return line.rfind(std::string(call) + "(", 0) == 0 ||
           line.rfind(std::string(call) + "_", 0) == 0;
  });
}
