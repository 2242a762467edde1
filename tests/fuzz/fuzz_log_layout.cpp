// Fuzzes the host log's layout of one entry: any priority, tag and text
// (embedded NULs and newlines included). Every piece of the text must come
// out on a line of its own behind the same prefix, nothing more, within the
// buffer the stand-in keeps for the worst case.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_layout.h"

namespace {
char gOut[host_log::kMaxEntry];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  host_log::Stamp stamp{};
  stamp.prio = data[0] % 10;
  // Real ids: positive and below the kernel's limit of 2^22.
  stamp.pid = 1 + ((data[1] << 14) | (data[2] << 6)) % 4194304;
  stamp.tid = 1 + ((data[3] << 14) | (data[4] << 6)) % 4194304;
  stamp.when.tv_sec = 1700000000 + data[5] * 86400L;
  stamp.when.tv_usec = (data[5] * 3911) % 1000000;
  data += 6;
  size -= 6;
  // The tag runs to the first NUL (a C string); tags are names and hold no
  // newline. The text is the rest, cut as the stand-in cuts it.
  std::string tag;
  size_t at = 0;
  for (; at < size && data[at] != 0; ++at) {
    if (data[at] != '\n') tag += static_cast<char>(data[at]);
  }
  const char *text = reinterpret_cast<const char *>(data) + (at < size ? at + 1 : size);
  size_t len = at < size ? size - at - 1 : 0;
  if (len > host_log::kMaxPayload) len = host_log::kMaxPayload;

  const size_t used = host_log::format_entry(gOut, sizeof(gOut), stamp, tag.c_str(), text, len);
  if (used == 0 || used > sizeof(gOut) || gOut[used - 1] != '\n') abort();

  // The pieces the text should give: one trailing newline dropped, then
  // split at every newline.
  size_t body = len;
  if (body > 0 && text[body - 1] == '\n') --body;
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < body; ++i) {
    if (text[i] == '\n') {
      pieces.emplace_back();
    } else {
      pieces.back() += text[i];
    }
  }
  const std::string shown_tag = tag.substr(0, host_log::kMaxTag);
  const std::string out(gOut, used);
  size_t pos = 0;
  std::string prefix;
  for (const auto &piece : pieces) {
    const size_t end = out.find('\n', pos);
    if (end == std::string::npos) abort();
    const std::string line = out.substr(pos, end - pos);
    // Every line has the same prefix, ending in the tag and ": ".
    if (line.size() < piece.size()) abort();
    const std::string head = line.substr(0, line.size() - piece.size());
    if (line.compare(head.size(), piece.size(), piece) != 0) abort();
    if (prefix.empty()) prefix = head;
    if (head != prefix) abort();
    pos = end + 1;
  }
  if (pos != used) abort();
  const std::string tail =
      " " + std::string(1, host_log::priority_letter(stamp.prio)) + " " + shown_tag + ": ";
  if (prefix.size() < tail.size() ||
      prefix.compare(prefix.size() - tail.size(), tail.size(), tail) != 0) {
    abort();
  }
  return 0;
}
