// Reads the same variable as the platform's library, so that a test can hand
// the daemon its socket the way init does.
#include <cutils/sockets.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int android_get_control_socket(const char *name) {
  char key[sizeof(ANDROID_SOCKET_ENV_PREFIX) + 64];
  if (snprintf(key, sizeof(key), "%s%s", ANDROID_SOCKET_ENV_PREFIX, name) >=
      static_cast<int>(sizeof(key))) {
    return -1;
  }
  const char *value = getenv(key);
  if (value == nullptr) {
    return -1;
  }
  errno = 0;
  char *end = nullptr;
  const long fd = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
    return -1;
  }
  if (fcntl(static_cast<int>(fd), F_GETFD) < 0) {
    return -1;
  }
  // Only the socket init bound for this name counts.
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&address), &length) < 0) {
    return -1;
  }
  char expected[sizeof(address.sun_path)];
  if (snprintf(expected, sizeof(expected), "%s/%s", ANDROID_SOCKET_DIR, name) >=
          static_cast<int>(sizeof(expected)) ||
      address.sun_family != AF_UNIX || strncmp(address.sun_path, expected, sizeof(expected)) != 0) {
    return -1;
  }
  return static_cast<int>(fd);
}
