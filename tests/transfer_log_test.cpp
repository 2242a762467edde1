// The hex dump, the timing trace and the gating of debug lines.
#include "core/transfer_log.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "support/capture_stderr.h"
#include "support/log_lines.h"

namespace {

// Turns debug logging on before each test and off after it, so that hex_dump and the trace lines
// reach stderr; the gating test switches it off again itself.
class TransferLog : public ::testing::Test {
 protected:
  void SetUp() override { gZarnBridgedLog = 1; }
  void TearDown() override { gZarnBridgedLog = 0; }
};

// Fills the first len bytes with (i % 251) + 1, which runs 1 to 251 and is never zero, and leaves
// the rest zero; the last of the 2052 bytes stays zero. Returns the captured stderr split into log
// lines.
std::vector<LogLine> dump(int len) {
  unsigned char buffer[2052] = {};
  for (int i = 0; i < 2051; ++i) {
    buffer[i] = static_cast<unsigned char>(i < len ? (i % 251) + 1 : 0);
  }
  StderrCapture capture;
  hex_dump("kernel_thread", buffer, len);
  return parse_log(capture.text());
}

// Each line shows ten bytes, even past len: dump(1) prints one byte and nine zeros, and dump(11)
// needs a second line starting at offset 10, which holds 11 = 0x0b. The count stops at 102 lines,
// that is offsets 0 to 1019: 1017 bytes round up to 102 lines, 1010 give 101, and 1020, 1021 and
// 2051 all give 102.
TEST_F(TransferLog, HexDumpLineCounts) {
  const auto one = dump(1);
  ASSERT_EQ(1U, one.size());
  EXPECT_EQ("kernel_thread() : read : [01][00][00][00][00][00][00][00][00][00]", one[0].text);
  EXPECT_EQ('D', one[0].priority);
  EXPECT_EQ("ZARN_BRIDGE_D", one[0].tag);

  EXPECT_EQ(1U, dump(10).size());
  const auto eleven = dump(11);
  ASSERT_EQ(2U, eleven.size());
  EXPECT_EQ("kernel_thread() : read : [0b][00][00][00][00][00][00][00][00][00]", eleven[1].text);

  EXPECT_EQ(30U, dump(300).size());
  EXPECT_EQ(102U, dump(1020).size());
  EXPECT_EQ(102U, dump(1021).size());
  EXPECT_EQ(102U, dump(1017).size());
  EXPECT_EQ(101U, dump(1010).size());
  const auto full = dump(2051);
  ASSERT_EQ(102U, full.size());
  // Offset 1010 holds (1010 % 251) + 1 = 7 onward.
  EXPECT_EQ("kernel_thread() : read : [07][08][09][0a][0b][0c][0d][0e][0f][10]", full.back().text);
}

// Bytes print as two lowercase hex digits each, so 0xff shows as ff and not with a sign extension.
TEST_F(TransferLog, HexDumpShowsBytesUnsigned) {
  unsigned char buffer[2052] = {0xff, 0x80, 0x7f, 0x00, 0x25};
  StderrCapture capture;
  hex_dump("appl_thread", buffer, 5);
  EXPECT_EQ(std::vector<std::string>{"appl_thread() : read : "
                                     "[ff][80][7f][00][25][00][00][00][00][00]"},
            texts(parse_log(capture.text())));
}

// Stamps show the seconds modulo 10000 and six digits of microseconds: 1700000987 gives 987,
// 1700000000 gives 0 and 1700012345 gives 2345. The total is 1542 - 42 = 1500 us, printed as
// 0.001500.
TEST_F(TransferLog, TraceStampsAndTotalTime) {
  StderrCapture capture;
  const timeval start{1700000987, 42};
  const timeval end{1700000987, 1542};
  trace_read_start("kernel_thread", 3, start);
  trace_read_exit("kernel_thread", 3, {1700000000, 999999});
  trace_write_exit("kernel_thread", 3, {1700012345, 0});
  trace_total_time("kernel_thread", 3, start, end);
  EXPECT_EQ((std::vector<std::string>{
                "[ZARN-BPM] 987.000042 : kernel_thread(3) select / read start",
                "[ZARN-BPM] 0.999999 : kernel_thread(3) read exit / write start",
                "[ZARN-BPM] 2345.000000 : kernel_thread(3) write exit",
                "[ZARN-BPM] Function Total Time=0.001500 : kernel_thread(3) end",
            }),
            texts(parse_log(capture.text())));
}

// The seconds wrap from 9999 to 0 here, yet the total comes from the full seconds: 1 s + 500 us -
// 999000 us = 1500 us.
TEST_F(TransferLog, TotalTimeUsesFullSecondsAcrossTheModuloBoundary) {
  StderrCapture capture;
  trace_total_time("appl_thread", 1, {1700009999, 999000}, {1700010000, 500});
  EXPECT_EQ(
      std::vector<std::string>{"[ZARN-BPM] Function Total Time=0.001500 : appl_thread(1) end"},
      texts(parse_log(capture.text())));
}

// count_transfer increments the unsigned count and returns it as an int. 2147483646 becomes
// 2147483647; the next step leaves 2147483648 in the count and returns -2147483648, which the
// trace prints as is. 4294967295 wraps to 0.
TEST_F(TransferLog, CountPastTwoToThe31KeepsCountingAndPrintsAsTheFormatsInt) {
  unsigned count = 2147483646U;
  EXPECT_EQ(2147483647, count_transfer(count));
  const int next = count_transfer(count);
  EXPECT_EQ(2147483648U, count);
  StderrCapture capture;
  trace_read_start("appl_thread", next, {5, 0});
  EXPECT_EQ(std::vector<std::string>{"[ZARN-BPM] 5.000000 : appl_thread(-2147483648) select / read "
                                     "start"},
            texts(parse_log(capture.text())));
  count = 4294967295U;
  EXPECT_EQ(0, count_transfer(count));
}

// With the switch off, hex_dump, the trace and ZLOGD print nothing, while ZLOGE still prints.
TEST_F(TransferLog, DebugLinesGatedErrorLinesAlways) {
  gZarnBridgedLog = 0;
  StderrCapture capture;
  unsigned char buffer[2052] = {1};
  hex_dump("appl_thread", buffer, 1);
  trace_read_start("appl_thread", 1, {1, 2});
  ZLOGD("debug %d", 1);
  ZLOGE("error %d", 2);
  const auto lines = parse_log(capture.text());
  ASSERT_EQ(1U, lines.size());
  EXPECT_EQ('E', lines[0].priority);
  EXPECT_EQ("error 2", lines[0].text);
}

}  // namespace
