// Prints log entries the way "logcat -v threadtime" shows them, so that host
// runs read like a device's log.
#include <android/log.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log_layout.h"

namespace {

// Large enough for the worst case: a text of only newlines, each piece with
// its own prefix. Kept out of the heap and off small thread stacks.
char gEntry[host_log::kMaxEntry];
pthread_mutex_t gEntryLock = PTHREAD_MUTEX_INITIALIZER;

int write_whole(const char *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(STDERR_FILENO, data + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? -errno : -EIO;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  const int saved_errno = errno;
  char text[host_log::kMaxPayload + 1];
  va_list ap;
  va_start(ap, fmt);
  const int wanted = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  size_t text_len = wanted < 0 ? 0 : static_cast<size_t>(wanted);
  if (text_len > host_log::kMaxPayload) {
    text_len = host_log::kMaxPayload;
  }
  if (tag == nullptr) {
    tag = "";
  }

  timeval now{};
  gettimeofday(&now, nullptr);
  host_log::Stamp stamp{};
  stamp.when = now;
  stamp.pid = static_cast<int>(getpid());
  stamp.tid = static_cast<int>(syscall(SYS_gettid));
  stamp.prio = prio;

  pthread_mutex_lock(&gEntryLock);
  const size_t len = host_log::format_entry(gEntry, sizeof(gEntry), stamp, tag, text, text_len);
  int result = write_whole(gEntry, len);
  pthread_mutex_unlock(&gEntryLock);
  if (result == 0) {
    result = static_cast<int>(strnlen(tag, host_log::kMaxTag) + text_len + 3);
  }
  // Callers print errno right after logging; the log must not disturb it.
  errno = saved_errno;
  return result;
}
