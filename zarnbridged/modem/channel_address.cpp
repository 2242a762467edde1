/*
 * Builds the channel's Phonet address, object and device 0 at kChannelResource, and checks at
 * compile time that it is exactly 16 bytes.
 */
#include "channel_address.h"

static_assert(sizeof(sockaddr_pn) == kChannelAddressLength, "the kernel expects 16 bytes");
static_assert(sizeof(ChannelAddress) == kChannelAddressLength, "no padding around the address");

ChannelAddress channel_address() {
  ChannelAddress address{};
  address.phonet.spn_family = AF_PHONET;
  address.phonet.spn_obj = 0;
  address.phonet.spn_dev = 0;
  address.phonet.spn_resource = kChannelResource;
  return address;
}
