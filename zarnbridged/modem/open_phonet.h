#pragma once

// Opens the modem channel: a Phonet datagram socket tied to "svnet0", bound
// to resource 58, with a forced 262144-byte receive buffer. Returns the
// socket (blocking) or -1; on failure nothing stays open.
int open_phonet();
