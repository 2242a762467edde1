/* Preloaded into a relay to count its heap allocations. The count lives in
 * a shared file, /tmp/alloc-count.<pid>, so the benchmark can read it while
 * the relay runs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stddef.h>
#include <sys/mman.h>
#include <unistd.h>

/* The overrides below call glibc's own entry points, so they do not go back through the overridden
   malloc. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

/* counter stays null until the constructor has mapped the file; allocations before that, by the
   loader or by snprintf and open here, go to early, and its total is copied into the file once it
   is mapped. */
static _Atomic unsigned long *counter;
static _Atomic unsigned long early;

/* If any step fails, counter stays null and every count goes to early alone, so the file reads
   zero or does not exist. */
__attribute__((constructor)) static void map_counter(void) {
  char path[64];
  snprintf(path, sizeof(path), "/tmp/alloc-count.%d", (int)getpid());
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(unsigned long)) != 0) return;
  void *p = mmap(NULL, sizeof(unsigned long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  counter = p;
  atomic_store(counter, atomic_load(&early));
}

static void count(void) {
  if (counter) atomic_fetch_add(counter, 1);
  else atomic_fetch_add(&early, 1);
}

/* Each override counts one call; free is not counted. */
void *malloc(size_t n) { count(); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { count(); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { count(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
/* Gives back nonzero when the allocation fails. */
int posix_memalign(void **out, size_t a, size_t n) {
  count();
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
void *aligned_alloc(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
