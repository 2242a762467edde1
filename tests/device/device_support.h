// Helpers for the tests that run inside the emulated device.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string &text);
// Deterministic bytes of every value, different for each seed.
Bytes pattern(size_t n, uint32_t seed);

// A client connection to /dev/socket/zarnbrd.
class Client {
 public:
  // Connects, retrying until the daemon listens or the time is up.
  explicit Client(std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send_all(const Bytes &data);
  // Reads until n bytes have arrived or the time is up; returns what came.
  Bytes read_exact(size_t n, std::chrono::milliseconds limit);
  // Whatever arrives within the time.
  Bytes read_for(std::chrono::milliseconds limit);
  // True when the daemon has closed the connection (end of stream) in time.
  bool closed_by_peer(std::chrono::milliseconds limit);
  void close_now();

 private:
  int fd_ = -1;
};

// One thread's lines of `strace -f` output, without the thread id, in order.
std::vector<std::string> strace_lines_of(const std::string &trace, pid_t tid);

// Whether a line of strace output is a call made to wait: a sleep, a select
// or a poll.
bool is_waiting_call(const std::string &line);

// A Phonet datagram socket set up as the daemon sets up its channel. Throws
// on failure.
int open_channel_like_daemon();
// Sends to (object 0, device 0, resource 58), as the daemon does.
ssize_t send_to_modem(int fd, const Bytes &data);

// Inode numbers of the sockets among a process's descriptors.
std::vector<unsigned long> socket_inodes(pid_t pid);
// Inode of the socket bound to resource 58, from /proc/net/phonet; 0 if none.
unsigned long channel_socket_inode();
// Whether the process holds a route netlink socket in the link group (the
// modem worker's link watch), by /proc/net/netlink.
bool holds_link_watch(pid_t pid);
// Whether the process holds a connected stream socket of its own made
// non-blocking: the application worker hands a client to the modem worker,
// under their lock, before it sets that flag, so from then on a datagram
// reaches the client.
bool holds_published_client(pid_t pid);
