/*
 * Formats the per-transfer timing trace and the hex dump that both workers write. Each trace line
 * stamps its time as seconds modulo 10000 with six-digit microseconds. The total line subtracts
 * two stamps converted to doubles. The dump prints ten bytes a line and pads past the length with
 * zeros.
 */
#include "transfer_log.h"

#include "log.h"

namespace {

// Only the last four digits of the seconds are kept; for example, 1700001234 s prints as 1234.
int short_seconds(const timeval &stamp) { return static_cast<int>(stamp.tv_sec % 10000); }
int micros(const timeval &stamp) { return static_cast<int>(stamp.tv_usec); }

double as_seconds(const timeval &stamp) {
  return static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_usec) / 1000000.0;
}

// Dump lines start at offsets 0, 10, ... while below the length and not above
// this one, so a dump covers at most the first 1020 bytes.
constexpr int kLastDumpOffset = 1017;
constexpr int kBytesPerLine = 10;

}  // namespace

// The count is incremented before it is converted, so the first transfer is numbered 1.
int count_transfer(unsigned &count) {
  ++count;
  return static_cast<int>(count);
}

void trace_read_start(const char *worker, int count, const timeval &stamp) {
  ZLOGD("[ZARN-BPM] %d.%06d : %s(%d) select / read start", short_seconds(stamp), micros(stamp),
        worker, count);
}

void trace_read_exit(const char *worker, int count, const timeval &stamp) {
  ZLOGD("[ZARN-BPM] %d.%06d : %s(%d) read exit / write start", short_seconds(stamp), micros(stamp),
        worker, count);
}

void trace_write_exit(const char *worker, int count, const timeval &stamp) {
  ZLOGD("[ZARN-BPM] %d.%06d : %s(%d) write exit", short_seconds(stamp), micros(stamp), worker,
        count);
}

void trace_total_time(const char *worker, int count, const timeval &start, const timeval &end) {
  ZLOGD("[ZARN-BPM] Function Total Time=%lf : %s(%d) end", as_seconds(end) - as_seconds(start),
        worker, count);
}

void hex_dump(const char *worker, const unsigned char *data, int len) {
  if (gZarnBridgedLog == 0 || len <= 0) {
    return;
  }
  int offset = 0;
  do {
    // Past the chunk the transfer buffer is cleared, so those bytes show as 00.
    unsigned b[kBytesPerLine];
    for (int i = 0; i < kBytesPerLine; ++i) {
      // A short last line, such as len 13 at offset 10, shows three bytes and then seven zeros.
      b[i] = offset + i < len ? data[offset + i] : 0U;
    }
    ZLOGD("%s() : read : [%02x][%02x][%02x][%02x][%02x][%02x][%02x][%02x][%02x][%02x]\n", worker,
          b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
    // With len 13, offsets 0 and 10 print, and offset 20 ends the loop.
    offset += kBytesPerLine;
  } while (offset < len && offset <= kLastDumpOffset);
}
