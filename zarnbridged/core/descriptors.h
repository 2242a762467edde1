#pragma once

// Moves a new socket off descriptors 0, 1 and 2: the daemon leaves the
// standard descriptors to whoever started it, so one of them may be closed,
// and a data socket there would catch log output or pass for "none".
// Returns the descriptor to use (fd itself when it is 3 or above), or -1 with
// errno set after closing fd.
int keep_off_stdio(int fd);

// Adds O_NONBLOCK to the descriptor's status flags.
void make_non_blocking(int fd);
