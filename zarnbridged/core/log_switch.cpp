#include <cutils/properties.h>

#include "log.h"

unsigned char gZarnBridgedLog = 0;

void load_log_switch() {
  char value[PROP_VALUE_MAX];
  property_get("persist.vendor.zarn.logging.enabled", value, "0");
  // Only the first character counts: "1" and "10" are on, "true" is not.
  gZarnBridgedLog = value[0] == '1' ? 1 : 0;
  ZLOGD("zarnbridged/gZarnBridgedLog=%d", gZarnBridgedLog);
}
