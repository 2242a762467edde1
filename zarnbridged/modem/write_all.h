#pragma once

// Writes all len bytes to a stream socket. Returns len when all went out, 0
// when len <= 0 or a write took nothing, -1 on error. A full connection is
// waited on, not spun on; the wait gives up (-1, errno EAGAIN) when the modem
// worker is told to stop or 10 s pass without progress. A peer that has gone
// gives -1 with EPIPE, never SIGPIPE.
int write_all(int fd, const unsigned char *data, int len);
