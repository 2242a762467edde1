/*
 * Lays out one log entry as logcat "threadtime" lines in a caller's buffer: format_entry builds
 * the prefix once from the stamp, using priority_letter for the level, then writes it before each
 * newline-separated piece of the text, stopping at cap.
 */
#include "log_layout.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace host_log {

// The numbers follow android_LogPriority, so 2 (VERBOSE) to 8 (SILENT) map to letters; UNKNOWN,
// DEFAULT and any other value give '?'.
char priority_letter(int prio) {
  switch (prio) {
    case 2:
      return 'V';
    case 3:
      return 'D';
    case 4:
      return 'I';
    case 5:
      return 'W';
    case 6:
      return 'E';
    case 7:
      return 'F';
    case 8:
      return 'S';
    default:
      return '?';
  }
}

size_t format_entry(char *out, size_t cap, const Stamp &stamp, const char *tag, const char *text,
                    size_t len) {
  if (cap == 0) {
    return 0;
  }
  char prefix[kMaxPrefix + 1];
  tm local{};
  const time_t secs = stamp.when.tv_sec;
  localtime_r(&secs, &local);
  // "%.*s" cuts the tag at kMaxTag bytes, so the prefix fits kMaxPrefix.
  const int prefix_len = snprintf(
      prefix, sizeof(prefix), "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %.*s: ", local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
      static_cast<int>(stamp.when.tv_usec / 1000), stamp.pid, stamp.tid,
      priority_letter(stamp.prio), static_cast<int>(kMaxTag), tag);
  const size_t plen = prefix_len < 0 ? 0 : strnlen(prefix, sizeof(prefix));

  // Dropping one trailing newline keeps "a\n" to one line rather than adding a prefixed empty one.
  if (len > 0 && text[len - 1] == '\n') {
    --len;
  }
  size_t used = 0;
  // Each piece is clipped to the space left, so used never exceeds cap and output may stop
  // mid-line.
  auto put = [&](const char *data, size_t n) {
    if (n > cap - used) {
      n = cap - used;
    }
    memcpy(out + used, data, n);
    used += n;
  };
  size_t start = 0;
  for (;;) {
    // Example: "a\nb" gives "<prefix>a\n<prefix>b\n"; empty text still yields one prefixed empty
    // line.
    const void *nl = memchr(text + start, '\n', len - start);
    const size_t end =
        nl == nullptr ? len : static_cast<size_t>(static_cast<const char *>(nl) - text);
    put(prefix, plen);
    put(text + start, end - start);
    put("\n", 1);
    if (nl == nullptr) {
      break;
    }
    start = end + 1;
  }
  return used;
}

}  // namespace host_log
