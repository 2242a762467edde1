// The Phonet address of the modem channel: bound by the channel socket and
// the destination of every datagram sent to the modem.
#pragma once

// linux/phonet.h needs struct sockaddr complete.
#include <sys/socket.h>
//
#include <linux/phonet.h>

constexpr int kChannelResource = 58;
constexpr socklen_t kChannelAddressLength = 16;

// sockaddr_pn is packed; the union gives it the alignment that the socket
// calls' sockaddr pointer expects.
union ChannelAddress {
  sockaddr_pn phonet;
  sockaddr generic;
};

ChannelAddress channel_address();
