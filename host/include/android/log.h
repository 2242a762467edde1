// Host stand-in for the platform log API: the subset the daemon uses.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// C-compatible, as the platform's header is.
typedef enum android_LogPriority {  // NOLINT(modernize-use-using)
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

// Writes one logcat "threadtime" entry to standard error in a single write(2).
// Returns the payload size on success, a negative errno on failure.
// The platform's own name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
