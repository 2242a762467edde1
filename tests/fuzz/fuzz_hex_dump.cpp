// Fuzzes the hex dump with chunks of any length and content: it must show
// exactly the chunk's bytes (00 past its end), ten to a line, in at most 102
// lines, and read nothing outside the chunk.
#include <android/log.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transfer_log.h"

unsigned char gZarnBridgedLog = 1;

namespace {
std::vector<std::string> gLines;
}

extern "C" int __android_log_print(int /*prio*/, const char * /*tag*/, const char *fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  gLines.emplace_back(text, n < 0 ? 0 : static_cast<size_t>(n));
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A chunk as a worker holds it: at most 2051 bytes in a copy of its own,
  // so that a read past the end is caught.
  const size_t len = size > 2051 ? 2051 : size;
  auto *chunk = static_cast<unsigned char *>(malloc(len == 0 ? 1 : len));
  if (len > 0) memcpy(chunk, data, len);
  gLines.clear();
  hex_dump("fuzz", chunk, static_cast<int>(len));
  const size_t expected = len == 0 ? 0 : std::min<size_t>((len + 9) / 10, 102);
  if (gLines.size() != expected) abort();
  for (size_t line = 0; line < gLines.size(); ++line) {
    std::string want = "fuzz() : read : ";
    for (size_t i = 0; i < 10; ++i) {
      const size_t at = line * 10 + i;
      char cell[8];
      snprintf(cell, sizeof(cell), "[%02x]", at < len ? chunk[at] : 0U);
      want += cell;
    }
    want += "\n";
    if (gLines[line] != want) abort();
  }
  free(chunk);
  return 0;
}
