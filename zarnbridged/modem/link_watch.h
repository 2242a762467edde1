// Watching the interface the modem channel is bound to. A modem restart
// removes svnet0 and creates a new one with a new index; a Phonet socket
// bound to the old one hears nothing of it (its receives still work, its
// sends fail for good), so the modem worker learns it from the kernel's link
// events instead.
#pragma once

#include <cstddef>

// Opens a route netlink socket, non-blocking, that receives every link
// change of the daemon's network namespace. Returns it, or -1 with errno set.
int open_link_watch();

// Index of the interface the channel socket is bound to; 0 if unknown.
int bound_interface(int channel_fd);

// Lets only the events about this interface reach the watch, so that others'
// cost nothing; without it (false, errno set) they are read and skipped.
bool watch_only(int watch_fd, int index);

// Index of the interface named svnet0 now; 0 if there is none. Any socket
// serves for the query.
int interface_now(int any_fd);

// Whether one read of the watch (`length` bytes of netlink messages) holds a
// link event about the interface `bound_index` or the name svnet0. A message
// whose length does not fit ends the walk; an attribute that does not fit
// ends the search of its message for the name. Apart from the socket so that
// the parse of the kernel's bytes can be tested and fuzzed on its own.
bool link_read_concerns_channel(const char *data, size_t length, int bound_index);

// Reads every pending link event; true when one concerns the bound interface
// or the name svnet0 (or events were lost), so that the caller looks again.
bool link_events_concern(int watch_fd, int bound_index);
