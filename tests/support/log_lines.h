// Parsing of logcat threadtime lines, as the host stand-in writes them.
#pragma once

#include <string>
#include <vector>

struct LogLine {
  // Milliseconds since midnight, from the line's time stamp; -1 if none.
  long ms = -1;
  int pid = 0;
  int tid = 0;
  char priority = '?';
  std::string tag;
  std::string text;
};

// True when raw starts with a threadtime date and time.
bool is_threadtime_stamp(const std::string &raw);

// Splits a log into its lines; lines that do not have the layout are kept
// with priority '?' and the whole line as text.
std::vector<LogLine> parse_log(const std::string &log);

// Texts of the lines, in order, optionally only those of one priority.
std::vector<std::string> texts(const std::vector<LogLine> &lines, char priority = 0);

// Number of lines whose text contains needle.
int count_containing(const std::vector<LogLine> &lines, const std::string &needle);
