// The daemon's log: one tag, debug lines gated by the log switch, error lines
// always written.
#pragma once

#include <android/log.h>
#include <sys/time.h>

#define ZARN_LOG_TAG "ZARN_BRIDGE_D"

// 1 when debug logging is on. Written once before the workers exist.
extern unsigned char gZarnBridgedLog;

// Reads "persist.vendor.zarn.logging.enabled" into gZarnBridgedLog.
void load_log_switch();

// Macros rather than functions, so that every format stays a literal that the
// compiler checks against its arguments.
#define ZLOGD(...)                                                       \
  do {                                                                   \
    if (gZarnBridgedLog != 0) {                                          \
      __android_log_print(ANDROID_LOG_DEBUG, ZARN_LOG_TAG, __VA_ARGS__); \
    }                                                                    \
  } while (0)

#define ZLOGE(...) __android_log_print(ANDROID_LOG_ERROR, ZARN_LOG_TAG, __VA_ARGS__)
