#include "log_lines.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

bool is_threadtime_stamp(const std::string &raw) {
  // "MM-DD HH:MM:SS.mmm "
  static const char shape[] = "00-00 00:00:00.000 ";
  if (raw.size() < sizeof(shape) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(shape); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(raw[i])) != 0;
    if (shape[i] == '0' ? !digit : raw[i] != shape[i]) return false;
  }
  return true;
}

bool parse_line(const std::string &raw, LogLine *line) {
  if (!is_threadtime_stamp(raw)) return false;
  const char *rest = raw.c_str() + 19;
  int consumed = 0;
  char priority = 0;
  if (sscanf(rest, "%d %d %c %n", &line->pid, &line->tid, &priority, &consumed) != 3 ||
      consumed == 0 || std::strchr("VDIWEFS?", priority) == nullptr) {
    return false;
  }
  const char *tag = rest + consumed;
  const char *colon = std::strstr(tag, ": ");
  if (colon == nullptr) return false;
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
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
    if (priority == 0 || line.priority == priority) {
      out.push_back(line.text);
    }
  }
  return out;
}

int count_containing(const std::vector<LogLine> &lines, const std::string &needle) {
  int n = 0;
  for (const auto &line : lines) {
    if (line.text.find(needle) != std::string::npos) {
      ++n;
    }
  }
  return n;
}
