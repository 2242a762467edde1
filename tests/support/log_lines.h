// Parsing of logcat threadtime lines, as the host stand-in writes them.
#pragma once

#include <chrono>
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

// Milliseconds since local midnight of a wall-clock time, as a line's stamp
// would show it.
long ms_of_day(std::chrono::system_clock::time_point when);

// Milliseconds from one time of day to a later one, across midnight too;
// negative when `to` is up to 12 hours before `from`.
long ms_between(long from, long to);

// Milliseconds since midnight of an "HH:MM:SS.uuuuuu" stamp at the start of
// text (strace -tt); -1 if there is none.
long ms_of_clock_text(const std::string &text);

// True when raw starts with a threadtime date and time.
bool is_threadtime_stamp(const std::string &raw);

// Splits a log into its lines; lines that do not have the layout are kept
// with priority '?' and the whole line as text.
std::vector<LogLine> parse_log(const std::string &log);

// Texts of the lines, in order, optionally only those of one priority.
std::vector<std::string> texts(const std::vector<LogLine> &lines, char priority = 0);

// Why no line's text can ever contain needle, or "" when one can. The texts
// are what follows the tag, one line each, so a needle holding the tag, a
// priority column ("E ..."), a time stamp or a newline never matches, and a
// count of 0 with it would pass whatever the daemon wrote.
std::string unmatchable_needle(const std::string &needle);

// True when needle can match; otherwise false, and a failure of the calling
// test that says why.
bool check_needle(const std::string &needle);

// Number of lines whose text contains needle; -1 (and a failure) for a
// needle that can never match.
int count_containing(const std::vector<LogLine> &lines, const std::string &needle);
