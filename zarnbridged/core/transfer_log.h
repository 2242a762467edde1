// The two multi-line diagnostics both workers write for each transfer: the
// timing trace and the hex dump.
#pragma once

#include <sys/time.h>

// Counts one more transfer and returns the count as the trace prints it: the
// int its format takes, negative once past 2^31 transfers.
int count_transfer(unsigned &count);

void trace_read_start(const char *worker, int count, const timeval &stamp);
void trace_read_exit(const char *worker, int count, const timeval &stamp);
void trace_write_exit(const char *worker, int count, const timeval &stamp);
void trace_total_time(const char *worker, int count, const timeval &start, const timeval &end);

// Dumps the first bytes of a chunk, ten to a line, at most 102 lines.
void hex_dump(const char *worker, const unsigned char *data, int len);
