/*
 * Opens the modem channel socket in three steps: tie it to the interface, bind it to the channel
 * address, then force its receive buffer size. Each step that fails logs the errno text, closes
 * the socket and returns -1.
 */
#include "open_phonet.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../core/descriptors.h"
#include "../core/log.h"
#include "channel_address.h"
#include "interface_name.h"

namespace {

constexpr char kName[] = "open_phonet";
constexpr int kReceiveBufferBytes = 262144;

}  // namespace

int open_phonet() {
  ZLOGD("%s: channel %d", kName, kChannelResource);
  const ChannelAddress address = channel_address();

  const int fd = keep_off_stdio(socket(AF_PHONET, SOCK_DGRAM, 0));
  if (fd < 0) {
    ZLOGE("%s: Can't open socket. %s.", kName, strerror(errno));
    return -1;
  }

  char interface[IFNAMSIZ] = {};
  // sizeof(kInterfaceName) includes the terminating NUL and the rest of the zeroed buffer stays
  // NUL, so the whole IFNAMSIZ buffer can be passed as the option length.
  memcpy(interface, kInterfaceName, sizeof(kInterfaceName));
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface, sizeof(interface)) < 0) {
    ZLOGE("%s: Can't setsockopt(SO_BINDTODEVICE) to %s. %s.", kName, interface, strerror(errno));
    close(fd);
    return -1;
  }

  if (bind(fd, &address.generic, kChannelAddressLength) < 0) {
    ZLOGE("%s: Can't bind. %s.", kName, strerror(errno));
    close(fd);
    return -1;
  }

  const int receive_buffer = kReceiveBufferBytes;
  // Unlike SO_RCVBUF, SO_RCVBUFFORCE ignores the system maximum but needs CAP_NET_ADMIN. Without
  // that capability the call fails and no channel is opened.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) < 0) {
    ZLOGE("%s: Can't setsockopt(SO_RCVBUFFORCE) to %d. %s.", kName, kReceiveBufferBytes,
          strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}
