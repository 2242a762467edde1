// The log switch reads one property; only its first character counts.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/log.h"
#include "support/capture_stderr.h"
#include "support/log_lines.h"

namespace {

// Each property is a file named after its key in this directory: set_property writes it, and
// property_get in HostProperties reads the same file back.
const std::string kDir = TEST_PROPERTY_DIR;
const std::string kSwitch = "persist.vendor.zarn.logging.enabled";
// The two tests may run at the same time; each uses a key of its own.
const std::string kOther = "test.host.value";

// A null value deletes the file, leaving the key unset; otherwise the file holds exactly the
// value, with no newline added. An mkdir failure because the directory already exists is ignored.
void set_property(const std::string *value, const std::string &key = kSwitch) {
  const std::string file = kDir + "/" + key;
  mkdir(kDir.c_str(), 0755);
  std::remove(file.c_str());
  if (value != nullptr) {
    std::ofstream(file) << *value;
  }
}

TEST(LogSwitch, FirstCharacterRule) {
  struct Case {
    const char *file;  // nullptr: property unset
    int expected;
  };
  // Only a leading '1' turns logging on, so "10" and "1\n" count. "true", a leading space, an
  // empty file and a missing file all leave the switch at 0.
  const Case cases[] = {{"1", 1},    {"10", 1}, {"1\n", 1},   {"0", 0},
                        {"true", 0}, {"", 0},   {nullptr, 0}, {" 1", 0}};
  for (const Case &c : cases) {
    std::string value = c.file != nullptr ? c.file : "";
    set_property(c.file != nullptr ? &value : nullptr);
    // Reset before every load, so a case that expects 0 cannot pass on the 1 left by the case
    // before it.
    gZarnBridgedLog = 0;
    StderrCapture capture;
    load_log_switch();
    const auto lines = texts(parse_log(capture.text()));
    const std::string label = c.file != nullptr ? "'" + value + "'" : "unset";
    EXPECT_EQ(c.expected, gZarnBridgedLog) << label;
    // When logging is on, loading writes exactly one line with the new value; when it is off,
    // loading writes nothing.
    if (c.expected == 1) {
      EXPECT_EQ(std::vector<std::string>{"zarnbridged/gZarnBridgedLog=1"}, lines) << label;
    } else {
      EXPECT_TRUE(lines.empty()) << label;
    }
  }
  // Leaves the switch unset and off, so later tests start without logging.
  set_property(nullptr);
  gZarnBridgedLog = 0;
}

TEST(HostProperties, ValueLimitsAndDefault) {
  char value[PROPERTY_VALUE_MAX];
  const std::string long_value(200, 'v');
  set_property(&long_value, kOther);
  // A 200-character value comes back cut to 91 characters, and the return value is that cut
  // length.
  EXPECT_EQ(91, property_get(kOther.c_str(), value, "0"));
  EXPECT_EQ(std::string(91, 'v'), value);

  // A newline after 91 characters is dropped rather than counted, so the result is the same 91
  // characters.
  const std::string with_newline = std::string(91, 'w') + "\n";
  set_property(&with_newline, kOther);
  EXPECT_EQ(91, property_get(kOther.c_str(), value, "0"));
  EXPECT_EQ(std::string(91, 'w'), value);

  set_property(nullptr, kOther);
  // With no file, the default is copied and its length, 3, is returned.
  EXPECT_EQ(3, property_get(kOther.c_str(), value, "def"));
  EXPECT_STREQ("def", value);
  // A key can never name a file outside the property directory.
  EXPECT_EQ(1, property_get(("../" + kOther).c_str(), value, "0"));
  EXPECT_STREQ("0", value);
}

}  // namespace
