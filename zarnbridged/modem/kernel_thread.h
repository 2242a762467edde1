#pragma once

// Body of the modem worker: opens the channel (retrying every 3 s), then
// relays every modem datagram to the current client until told to stop.
void *kernel_thread(void *arg);
