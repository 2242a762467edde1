#include "log_lines.h"

#include <regex>
#include <sstream>

std::vector<LogLine> parse_log(const std::string &log) {
  static const std::regex layout(
      R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +(\d+) +(\d+) ([VDIWEFS?]) ([^:]*): (.*)$)");
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string raw;
  while (std::getline(in, raw)) {
    LogLine line;
    std::smatch m;
    if (std::regex_match(raw, m, layout)) {
      line.pid = std::stoi(m[1]);
      line.tid = std::stoi(m[2]);
      line.priority = m[3].str()[0];
      line.tag = m[4];
      line.text = m[5];
    } else {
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
