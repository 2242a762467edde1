// Fuzzes the link-event parser with reads of any content, each in a buffer of
// its own exact size, so that a read past it is caught. Beyond not crashing,
// the messages of a read are judged each on its own: a read whose first
// nlmsg_len fits concerns the channel exactly when that message alone or the
// rest of the read (from the next aligned offset) does, and a read whose
// first nlmsg_len does not fit concerns it never. Bound to indices 0 to 4:
// those of the captured seeds (loopback 1, svnet0 2 and 3, other0 4), and 0
// for a channel whose index is unknown. An input that hangs the walk is a
// fault too (tools/fuzz/run gives each 10 s).
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link_watch.h"

namespace {

// The verdict on a copy of the bytes of their exact size; with `stretch`, the
// copy's first nlmsg_len runs to its end. A real message cut short keeps its
// own length, which then no longer fits, and the walk ends at its header;
// stretched, the walk takes its attributes up to the end of the buffer.
bool concerns(const uint8_t *data, size_t size, int bound, bool stretch = false) {
  std::vector<char> read(data, data + size);
  if (stretch && size >= sizeof(nlmsghdr)) {
    const auto length = static_cast<uint32_t>(size);
    memcpy(read.data(), &length, sizeof(length));
  }
  return link_read_concerns_channel(read.data(), read.size(), bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nlmsghdr first{};
  if (size >= sizeof(first)) memcpy(&first, data, sizeof(first));
  const size_t first_length = first.nlmsg_len;
  const bool fits = size >= sizeof(first) && first_length >= sizeof(first) && first_length <= size;
  const size_t rest = fits ? std::min<size_t>(NLMSG_ALIGN(first_length), size) : size;
  for (int bound = 0; bound <= 4; ++bound) {
    const bool whole = concerns(data, size, bound);
    if (!fits && whole) abort();
    if (fits && whole != (concerns(data, first_length, bound) ||
                          concerns(data + rest, size - rest, bound))) {
      abort();
    }
    // For the sanitizers alone: any verdict is right for such a read.
    concerns(data, size, bound, true);
  }
  return 0;
}
