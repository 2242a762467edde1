// The text layout of one host log entry, apart from where it is written, so
// that it can be tested and fuzzed on its own.
#pragma once

#include <sys/time.h>

#include <cstddef>

namespace host_log {

// The platform's limit on one entry's payload.
constexpr size_t kMaxPayload = 4068;
// Longer tags are cut; the platform's own tags are far shorter.
constexpr size_t kMaxTag = 128;
// "MM-DD HH:MM:SS.mmm " + two right-aligned ids of up to 10 digits + "L " +
// tag + ": " + newline.
constexpr size_t kMaxPrefix = 19 + 11 + 11 + 2 + kMaxTag + 2;
// Every byte of the text a newline: each one gives a prefixed empty line.
constexpr size_t kMaxEntry = (kMaxPayload + 1) * (kMaxPrefix + 1) + kMaxPayload;

struct Stamp {
  timeval when;
  int pid;
  int tid;
  int prio;
};

char priority_letter(int prio);

// Lays out text[0, len) as logcat lines: one trailing newline is dropped, any
// other newline starts a new prefixed line. Returns the bytes written to out,
// never more than cap.
size_t format_entry(char *out, size_t cap, const Stamp &stamp, const char *tag, const char *text,
                    size_t len);

}  // namespace host_log
