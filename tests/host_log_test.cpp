// The host log stand-in: logcat's threadtime layout, line splitting, the
// payload limit, and that it leaves errno alone.
#include <android/log.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log_layout.h"
#include "support/capture_stderr.h"
#include "support/log_lines.h"

namespace {

TEST(HostLog, ThreadtimeLayoutWithPidTidAndPriorityLetter) {
  StderrCapture capture;
  __android_log_print(ANDROID_LOG_DEBUG, "ZARN_BRIDGE_D", "value %d", 7);
  // The trailing newline here must not produce an extra empty line, which the total length check
  // below would catch.
  __android_log_print(ANDROID_LOG_ERROR, "ZARN_BRIDGE_D", "oops\n");
  const std::string out = capture.text();
  char ids[32];
  // %5d pads each id on the left to five columns, as logcat prints them.
  snprintf(ids, sizeof(ids), "%5d %5d", static_cast<int>(getpid()),
           static_cast<int>(syscall(SYS_gettid)));
  const std::string first = std::string(ids) + " D ZARN_BRIDGE_D: value 7\n";
  const std::string second = std::string(ids) + " E ZARN_BRIDGE_D: oops\n";
  // Date and time, then the ids right-aligned in five columns each.
  ASSERT_EQ(2 * 19 + first.size() + second.size(), out.size()) << out;
  EXPECT_TRUE(is_threadtime_stamp(out)) << out;
  // The time stamp takes the first 19 characters of each line, so the ids start at offset 19.
  EXPECT_EQ(first, out.substr(19, first.size()));
  const std::string rest = out.substr(19 + first.size());
  EXPECT_TRUE(is_threadtime_stamp(rest)) << out;
  EXPECT_EQ(second, rest.substr(19));
}

// The raw line holds "E ZARN", but the parsed text never does: a count of
// such a needle must fail the test instead of reading 0.
TEST(HostLog, NeedlesThatCanNeverMatchTheTextAreRefused) {
  StderrCapture capture;
  __android_log_print(ANDROID_LOG_ERROR, "ZARN_BRIDGE_D", "read error = 0 : Success");
  const std::string raw = capture.text();
  const auto lines = parse_log(raw);
  EXPECT_EQ(1, count_containing(lines, "read error = 0"));
  for (const char *needle : {"E ZARN", "E read error", "ZARN_BRIDGE_D: read", "error\n", ""}) {
    ::testing::TestPartResultArray failures;
    int counted = 0;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      counted = count_containing(lines, needle);
    }
    // A refused needle returns -1, which cannot be mistaken for a real count of 0.
    EXPECT_EQ(-1, counted) << needle;
    ASSERT_EQ(1, failures.size()) << needle;
    EXPECT_NE(nullptr, strstr(failures.GetTestPartResult(0).message(), "can never match"));
  }
  // The raw output does hold the needle, so the refusal above comes from the parsed fields, not
  // from absent text.
  EXPECT_NE(std::string::npos, raw.find("E ZARN")) << raw;
}

TEST(HostLog, PriorityLetters) {
  EXPECT_EQ('V', host_log::priority_letter(ANDROID_LOG_VERBOSE));
  EXPECT_EQ('D', host_log::priority_letter(ANDROID_LOG_DEBUG));
  EXPECT_EQ('I', host_log::priority_letter(ANDROID_LOG_INFO));
  EXPECT_EQ('W', host_log::priority_letter(ANDROID_LOG_WARN));
  EXPECT_EQ('E', host_log::priority_letter(ANDROID_LOG_ERROR));
  EXPECT_EQ('F', host_log::priority_letter(ANDROID_LOG_FATAL));
}

std::vector<std::string> lines_of(const char *text) {
  char out[host_log::kMaxEntry];
  // A fixed stamp (pid 42, tid 43, debug) keeps the output independent of the running process;
  // only the parsed texts are returned.
  host_log::Stamp stamp{{1700000000, 123456}, 42, 43, ANDROID_LOG_DEBUG};
  const size_t n = host_log::format_entry(out, sizeof(out), stamp, "T", text, strlen(text));
  return texts(parse_log(std::string(out, n)));
}

TEST(HostLog, OneTrailingNewlineDroppedOtherNewlinesSplit) {
  EXPECT_EQ(std::vector<std::string>{"a"}, lines_of("a\n"));
  EXPECT_EQ((std::vector<std::string>{"a", ""}), lines_of("a\n\n"));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), lines_of("a\n\nb"));
  EXPECT_EQ(std::vector<std::string>{""}, lines_of(""));
  // A leading newline gives an empty first piece, and it is not dropped the way a trailing one is.
  EXPECT_EQ((std::vector<std::string>{"", "x"}), lines_of("\nx"));
}

TEST(HostLog, EveryPieceCarriesThePrefix) {
  char out[host_log::kMaxEntry];
  host_log::Stamp stamp{{1700000000, 5000}, 42, 43, ANDROID_LOG_ERROR};
  const char text[] = "one\ntwo";
  const size_t n = host_log::format_entry(out, sizeof(out), stamp, "TAG", text, strlen(text));
  const auto lines = parse_log(std::string(out, n));
  ASSERT_EQ(2U, lines.size());
  for (const auto &line : lines) {
    EXPECT_EQ(42, line.pid);
    EXPECT_EQ(43, line.tid);
    EXPECT_EQ('E', line.priority);
    EXPECT_EQ("TAG", line.tag);
  }
  // tv_usec 5000 is 5 ms, so the stamp's fraction shows as .005.
  EXPECT_NE(std::string::npos, std::string(out, n).find(".005 "));
}

TEST(HostLog, TextBeyondPayloadLimitIsCut) {
  std::string big(10000, 'x');
  StderrCapture capture;
  // At 10000 characters, the text is well past kMaxPayload, so the output must be cut to exactly
  // that size. The call must still report success.
  const int result = __android_log_print(ANDROID_LOG_DEBUG, "T", "%s", big.c_str());
  const auto lines = parse_log(capture.text());
  ASSERT_EQ(1U, lines.size());
  EXPECT_EQ(host_log::kMaxPayload, lines[0].text.size());
  EXPECT_GT(result, 0);
}

TEST(HostLog, WorstCaseNewlinesFitOneEntry) {
  // Every byte a newline: the entry must be laid out whole, never overflow.
  std::string newlines(host_log::kMaxPayload, '\n');
  StderrCapture capture;
  __android_log_print(ANDROID_LOG_DEBUG, "T", "%s", newlines.c_str());
  // One trailing newline is dropped, the rest each end an empty piece.
  EXPECT_EQ(host_log::kMaxPayload, parse_log(capture.text()).size());
}

TEST(HostLog, LeavesErrnoAsItWas) {
  StderrCapture capture;
  // Setting a distinct errno before the call shows whether the logging path overwrites it.
  errno = ECONNRESET;
  __android_log_print(ANDROID_LOG_ERROR, "T", "x");
  EXPECT_EQ(ECONNRESET, errno);
}

}  // namespace
