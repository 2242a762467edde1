// The link-event parser on crafted reads, one row per way a read can be odd,
// and the lost-events path on a real route netlink socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modem/link_watch.h"

namespace {

constexpr int kBound = 7;
constexpr size_t kFirstAttribute = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifinfomsg)));

template <typename T>
std::string bytes(const T &value) {
  return {reinterpret_cast<const char *>(&value), sizeof(value)};
}

// One attribute, padded as the kernel pads it.
std::string attribute(uint16_t type, const std::string &payload) {
  std::string out =
      bytes(rtattr{static_cast<uint16_t>(RTA_LENGTH(payload.size())), type}) + payload;
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

std::string message(uint16_t type, int index, const std::string &attributes) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + attributes.size());
  header.nlmsg_type = type;
  ifinfomsg info{};
  info.ifi_index = index;
  return bytes(header) + bytes(info) + attributes;
}

std::string named(uint16_t type, int index, const std::string &name) {
  return message(type, index, attribute(IFLA_IFNAME, name + '\0'));
}

// The read with the length field at `at` (nlmsg_len at 0, the first rta_len at
// kFirstAttribute) overwritten.
template <typename T>
std::string with_length(std::string read, size_t at, T length) {
  memcpy(&read[at], &length, sizeof(length));
  return read;
}

struct Row {
  const char *what;
  std::string read;
  bool concerns;
};

TEST(LinkEvents, EachKindOfReadGivesItsVerdict) {
  const std::string other = named(RTM_NEWLINK, 5, "other0");
  // The name's last byte is the read's last: no NUL, no padding.
  const std::string bare = message(RTM_NEWLINK, 9, attribute(IFLA_IFNAME, "svnet0")).substr(0, 42);
  const std::string unaligned = attribute(IFLA_QDISC, std::string("noop") + '\0');
  const Row rows[] = {
      {"bound index, new link", named(RTM_NEWLINK, kBound, "other0"), true},
      {"bound index, removed", named(RTM_DELLINK, kBound, "other0"), true},
      {"svnet0 under a new index", named(RTM_NEWLINK, 9, "svnet0"), true},
      {"another interface", other, false},
      {"a longer name", named(RTM_NEWLINK, 9, "svnet01"), false},
      {"a shorter name", named(RTM_NEWLINK, 9, "svnet"), false},
      {"svnet0 without NUL, at the read's end", with_length(bare, 0, 42U), true},
      {"svnet0 behind an unaligned attribute",
       message(RTM_NEWLINK, 9, unaligned + attribute(IFLA_IFNAME, "svnet0")), true},
      {"not a link message", named(RTM_NEWADDR, kBound, "svnet0"), false},
      {"too short for ifinfomsg",
       with_length(message(RTM_NEWLINK, kBound, "").substr(0, 31), 0, 31U), false},
      {"rta_len past the message",
       with_length(named(RTM_NEWLINK, 9, "svnet0"), kFirstAttribute, uint16_t{64}), false},
      {"rta_len below its header",
       with_length(named(RTM_NEWLINK, 9, "svnet0"), kFirstAttribute, uint16_t{2}), false},
      {"nlmsg_len below its header, ours behind",
       with_length(other, 0, 8U) + named(RTM_NEWLINK, kBound, "svnet0"), false},
      {"nlmsg_len past the read", with_length(named(RTM_NEWLINK, kBound, "svnet0"), 0, 200U),
       false},
      {"ours second", other + named(RTM_NEWLINK, 9, "svnet0"), true},
      {"ours last of three", other + other + named(RTM_DELLINK, kBound, "other0"), true},
  };
  for (const Row &row : rows) {
    // A copy of the read's exact size, so that a sanitizer sees a read past it.
    const std::vector<char> read(row.read.begin(), row.read.end());
    EXPECT_EQ(row.concerns, link_read_concerns_channel(read.data(), read.size(), kBound))
        << row.what;
  }
}

// Events queued faster than they are read overflow the socket's buffer; the
// next receive fails with ENOBUFS, and any lost event may have been the
// channel's. Loopback's events, in a network namespace of the test's own
// (left again at the end), concern nothing else here.
TEST(LinkEvents, LostEventsConcernTheChannel) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNET) != 0) {
    close(home);
    GTEST_SKIP() << "no network namespace: " << strerror(errno);
  }
  const int any = socket(AF_INET, SOCK_DGRAM, 0);
  const int watch = open_link_watch();
  const auto flip_loopback = [any](int times) {
    for (int i = 0; i < times; ++i) {
      ifreq request{};
      strcpy(request.ifr_name, "lo");
      ioctl(any, SIOCGIFFLAGS, &request);
      request.ifr_flags = static_cast<short>(request.ifr_flags ^ IFF_UP);
      ioctl(any, SIOCSIFFLAGS, &request);
    }
  };
  flip_loopback(1);
  EXPECT_FALSE(link_events_concern(watch, kBound)) << "loopback's own event";
  int smallest = 1;
  setsockopt(watch, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
  flip_loopback(16);
  EXPECT_TRUE(link_events_concern(watch, kBound)) << "events lost";
  close(watch);
  close(any);
  EXPECT_EQ(0, setns(home, CLONE_NEWNET));
  close(home);
}

}  // namespace
