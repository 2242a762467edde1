/*
 * Moves a descriptor off 0 to 2 by duplicating it to 3 or above and closing the original, and adds
 * O_NONBLOCK.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int keep_off_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  // close may change errno, so F_DUPFD's error is restored for the caller.
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return moved;
}

void make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
