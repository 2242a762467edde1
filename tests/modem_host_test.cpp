// The modem side on a host kernel without Phonet, and the guard that keeps
// the daemon's sockets off the standard descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/descriptors.h"
#include "core/log.h"
#include "modem/open_phonet.h"
#include "support/capture_stderr.h"
#include "support/log_lines.h"

namespace {

// Counts every /proc/self/fd entry, including '.', '..' and opendir's own descriptor. Those extras
// are the same on each call, so they cancel when two counts are compared.
int open_descriptors() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Phonet counts as present if the socket opens or fails for any reason other than EAFNOSUPPORT.
bool kernel_has_phonet() {
  const int fd = socket(AF_PHONET, SOCK_DGRAM, 0);
  if (fd >= 0) close(fd);
  return fd >= 0 || errno != EAFNOSUPPORT;
}

TEST(OpenPhonet, WithoutPhonetFailsAtSocketAndLeavesNothingOpen) {
  if (kernel_has_phonet()) {
    GTEST_SKIP() << "this kernel has Phonet; the emulated device covers that case";
  }
  // Turned on so the debug line is written, and turned off again as soon as the capture has been
  // read.
  gZarnBridgedLog = 1;
  StderrCapture capture;
  const int before = open_descriptors();
  EXPECT_EQ(-1, open_phonet());
  EXPECT_EQ(EAFNOSUPPORT, errno);
  const auto lines = parse_log(capture.text());
  gZarnBridgedLog = 0;
  ASSERT_EQ(2U, lines.size());
  EXPECT_EQ('D', lines[0].priority);
  EXPECT_EQ("open_phonet: channel 58", lines[0].text);
  EXPECT_EQ('E', lines[1].priority);
  EXPECT_EQ("open_phonet: Can't open socket. Address family not supported by protocol.",
            lines[1].text);
  // An equal count shows that the failed open left none of its descriptors behind.
  EXPECT_EQ(before, open_descriptors());
}

TEST(KeepOffStdio, SocketOnDescriptorZeroIsMovedAbove) {
  const int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  const int raw = socket(AF_UNIX, SOCK_STREAM, 0);
  // With descriptor 0 closed, socket takes the lowest free number, which is 0.
  ASSERT_EQ(0, raw);
  const int moved = keep_off_stdio(raw);
  EXPECT_GT(moved, STDERR_FILENO);
  // Descriptor 0 was released again, so the standard one can be restored.
  EXPECT_EQ(0, dup2(saved, STDIN_FILENO));
  close(saved);
  close(moved);
  const int other = socket(AF_UNIX, SOCK_STREAM, 0);
  // A descriptor already above standard error comes back unchanged.
  EXPECT_EQ(other, keep_off_stdio(other));
  close(other);
}

}  // namespace
