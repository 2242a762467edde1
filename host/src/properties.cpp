// Each persistent property lives in a file named after its key, one value per
// file, in HOST_PROPERTY_DIR.
#include <cutils/properties.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef HOST_PROPERTY_DIR
#define HOST_PROPERTY_DIR "/data/property"
#endif

namespace {

int copy_default(char *value, const char *default_value) {
  if (default_value == nullptr) {
    value[0] = '\0';
    return 0;
  }
  const size_t len = strnlen(default_value, PROPERTY_VALUE_MAX - 1);
  memcpy(value, default_value, len);
  value[len] = '\0';
  return static_cast<int>(len);
}

// Reads at most PROPERTY_VALUE_MAX - 1 bytes of the key's file; -1 if absent.
int read_property_file(const char *key, char *value) {
  char path[sizeof(HOST_PROPERTY_DIR) + PROPERTY_VALUE_MAX + 2];
  // A key is a single file name; anything that could leave the directory is
  // treated as unset.
  if (key[0] == '\0' || key[0] == '.' || strchr(key, '/') != nullptr ||
      strlen(key) > PROPERTY_VALUE_MAX) {
    return -1;
  }
  snprintf(path, sizeof(path), "%s/%s", HOST_PROPERTY_DIR, key);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // One byte more than a value holds, so a trailing newline just past the
  // limit is still recognised and stripped.
  char raw[PROPERTY_VALUE_MAX];
  size_t got = 0;
  while (got < sizeof(raw)) {
    const ssize_t n = read(fd, raw + got, sizeof(raw) - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > 0 && raw[got - 1] == '\n') {
    --got;
  }
  if (got > PROPERTY_VALUE_MAX - 1) {
    got = PROPERTY_VALUE_MAX - 1;
  }
  memcpy(value, raw, got);
  value[got] = '\0';
  return static_cast<int>(got);
}

}  // namespace

extern "C" int property_get(const char *key, char *value, const char *default_value) {
  const int len = read_property_file(key, value);
  if (len > 0) {
    return len;
  }
  return copy_default(value, default_value);
}
