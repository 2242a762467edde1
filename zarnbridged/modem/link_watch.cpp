#include "link_watch.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "../core/descriptors.h"
#include "interface_name.h"

namespace {

// Large enough for one link message with all its attributes.
constexpr int kEventBufferSize = 8192;

// Whether a link message, of `length` bytes, names the interface svnet0.
bool names_interface(const char *message, size_t length) {
  size_t at = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifinfomsg)));
  while (at + sizeof(rtattr) <= length) {
    rtattr attribute{};
    memcpy(&attribute, message + at, sizeof(attribute));
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > length) {
      return false;
    }
    if (attribute.rta_type == IFLA_IFNAME) {
      const char *name = message + at + RTA_LENGTH(0);
      return strnlen(name, attribute.rta_len - RTA_LENGTH(0)) == sizeof(kInterfaceName) - 1 &&
             memcmp(name, kInterfaceName, sizeof(kInterfaceName) - 1) == 0;
    }
    at += RTA_ALIGN(attribute.rta_len);
  }
  return false;
}

}  // namespace

bool link_read_concerns_channel(const char *data, size_t length, int bound_index) {
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= length) {
    nlmsghdr header{};
    memcpy(&header, data + at, sizeof(header));
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > length) {
      return false;
    }
    if ((header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) &&
        header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
      ifinfomsg info{};
      memcpy(&info, data + at + NLMSG_LENGTH(0), sizeof(info));
      if (info.ifi_index == bound_index || names_interface(data + at, header.nlmsg_len)) {
        return true;
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return false;
}

int open_link_watch() {
  const int fd =
      keep_off_stdio(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd < 0) {
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int bound_interface(int channel_fd) {
  int index = 0;
  socklen_t length = sizeof(index);
  if (getsockopt(channel_fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) == 0) {
    return index;
  }
  // Kernels before 5.0 cannot say; the name's index right after the bind is
  // the next best.
  return interface_now(channel_fd);
}

bool watch_only(int watch_fd, int index) {
  // A socket filter, run by the kernel on each event before it is queued:
  // keep it if the interface index of its ifinfomsg is this one. The load
  // takes the word as big-endian, hence htonl.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NLMSG_HDRLEN + offsetof(ifinfomsg, ifi_index)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(static_cast<uint32_t>(index)), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog program{sizeof(code) / sizeof(code[0]), code};
  return setsockopt(watch_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

int interface_now(int any_fd) {
  ifreq request{};
  memcpy(request.ifr_name, kInterfaceName, sizeof(kInterfaceName));
  if (ioctl(any_fd, SIOCGIFINDEX, &request) < 0) {
    return 0;
  }
  return request.ifr_ifindex;
}

bool link_events_concern(int watch_fd, int bound_index) {
  char buffer[kEventBufferSize];
  bool concerned = false;
  for (;;) {
    const ssize_t got = recv(watch_fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == ENOBUFS) {
      // Events were lost while the worker was busy: any may have been ours.
      concerned = true;
      continue;
    }
    if (got <= 0) {
      return concerned;
    }
    concerned =
        concerned || link_read_concerns_channel(buffer, static_cast<size_t>(got), bound_index);
  }
}
