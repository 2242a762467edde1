// libbase's own file calls strerror_r expecting the POSIX form; glibc's C++
// headers always give the GNU one, so the POSIX one is called by its name.
#include <cstddef>

extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

extern "C" int posix_strerror_r(int errnum, char *buf, size_t buflen) {
  return __xpg_strerror_r(errnum, buf, buflen);
}
