/*
 * Turns threadtime-shaped lines into LogLine records and gives tests time-of-day arithmetic and
 * needle checks. parse_log splits the log on newlines and passes each line to parse_line.
 * parse_line checks the stamp's shape, reads pid, tid and priority, splits tag from text at the
 * first ": ", and fills ms. A line that does not parse is kept whole, so no line is dropped.
 * count_containing first asks check_needle to reject needles that no text could hold.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

constexpr long kDayMs = 24L * 60 * 60 * 1000;

}  // namespace

long ms_of_day(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&seconds, &local);
  // Local hours, minutes and seconds, plus the millisecond remainder since the epoch: 13:05:02
  // with 345 ms gives 47102345.
  return ((local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec) * 1000L +
         static_cast<long>(ms.count() % 1000);
}

long ms_between(long from, long to) {
  // Wraps the difference into [0, day), then treats spans over half a day as negative:
  // 23:59:59.000 to 00:00:01.000 gives 2000, and the reverse gives -2000.
  long span = ((to - from) % kDayMs + kDayMs) % kDayMs;
  return span > kDayMs / 2 ? span - kDayMs : span;
}

long ms_of_clock_text(const std::string &text) {
  int hours = 0, minutes = 0, seconds = 0, micros = 0;
  if (sscanf(text.c_str(), "%2d:%2d:%2d.%6d", &hours, &minutes, &seconds, &micros) != 4) return -1;
  // Microseconds are truncated to milliseconds: 01:02:03.456789 gives 3723456.
  return ((hours * 60L + minutes) * 60L + seconds) * 1000L + micros / 1000;
}

bool is_threadtime_stamp(const std::string &raw) {
  // "MM-DD HH:MM:SS.mmm "
  static const char shape[] = "00-00 00:00:00.000 ";
  if (raw.size() < sizeof(shape) - 1) return false;
  // Every shape character except the final NUL is checked: a '0' slot accepts any digit, and every
  // other slot, including the trailing space, must match exactly.
  for (size_t i = 0; i + 1 < sizeof(shape); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(raw[i])) != 0;
    if (shape[i] == '0' ? !digit : raw[i] != shape[i]) return false;
  }
  return true;
}

bool parse_line(const std::string &raw, LogLine *line) {
  if (!is_threadtime_stamp(raw)) return false;
  // 19 is the stamp's length including its trailing space, so rest starts at the pid.
  const char *rest = raw.c_str() + 19;
  int consumed = 0;
  char priority = 0;
  // %n records how far the scan got; a count of zero, or a letter outside the priority set,
  // rejects the line.
  if (sscanf(rest, "%d %d %c %n", &line->pid, &line->tid, &priority, &consumed) != 3 ||
      consumed == 0 || std::strchr("VDIWEFS?", priority) == nullptr) {
    return false;
  }
  const char *tag = rest + consumed;
  // The tag ends at the first ": ", so any later ": " belongs to the text.
  const char *colon = std::strstr(tag, ": ");
  if (colon == nullptr) return false;
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
  // Offset 6 skips the "MM-DD " date; if the clock does not scan, ms keeps its default of -1.
  if (sscanf(raw.c_str() + 6, "%d:%d:%d.%d", &hours, &minutes, &seconds, &millis) == 4) {
    line->ms = ((hours * 60L + minutes) * 60L + seconds) * 1000L + millis;
  }
  line->priority = priority;
  line->tag.assign(tag, colon);
  line->text = colon + 2;
  return true;
}

std::vector<LogLine> parse_log(const std::string &log) {
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string raw;
  while (std::getline(in, raw)) {
    LogLine line;
    if (!parse_line(raw, &line)) {
      // Cleared because parse_line may have filled pid and tid before it failed.
      line = LogLine{};
      line.text = raw;
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> texts(const std::vector<LogLine> &lines, char priority) {
  std::vector<std::string> out;
  for (const auto &line : lines) {
    // A priority of 0 selects every line.
    if (priority == 0 || line.priority == priority) {
      out.push_back(line.text);
    }
  }
  return out;
}

std::string unmatchable_needle(const std::string &needle) {
  if (needle.empty()) return "it is empty";
  if (needle.find('\n') != std::string::npos) return "a line's text holds no newline";
  if (needle.find("ZARN_BRIDGE_D") != std::string::npos) return "the tag is not part of the text";
  // A needle such as "E boom" could only match the priority column, which the text never includes.
  if (needle.size() >= 2 && std::strchr("VDIWEFS", needle[0]) != nullptr && needle[1] == ' ') {
    return "it starts with a priority letter, which is not part of the text";
  }
  if (is_threadtime_stamp(needle)) return "the time stamp is not part of the text";
  return "";
}

bool check_needle(const std::string &needle) {
  const std::string why = unmatchable_needle(needle);
  if (why.empty()) return true;
  ADD_FAILURE() << "the needle \"" << needle << "\" can never match: " << why;
  return false;
}

int count_containing(const std::vector<LogLine> &lines, const std::string &needle) {
  // -1 keeps an impossible needle apart from a genuine count of 0.
  if (!check_needle(needle)) return -1;
  int n = 0;
  for (const auto &line : lines) {
    if (line.text.find(needle) != std::string::npos) {
      ++n;
    }
  }
  return n;
}
