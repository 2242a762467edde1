// State shared by the main thread and the two workers. No lock guards the
// flags, handles or counters; the two descriptors are handed over under the
// locks in handover.h.
#pragma once

#include <pthread.h>

#include <atomic>

// Written from signal handlers and read by other threads, so lock-free.
extern std::atomic<int> gKernelRunning;
extern std::atomic<int> gApplRunning;
// Current client connection; 0 = none.
extern std::atomic<int> gClientFd;
// Modem channel socket; 0 = none, -1 after a failed open.
extern std::atomic<int> gPhonetFd;

static_assert(std::atomic<int>::is_always_lock_free, "flags are written from signal handlers");

extern pthread_t gKernelThread;
extern pthread_t gApplThread;

// Transfer counts for the timing trace, each written only by its own worker.
// Unsigned, so that they wrap after 2^32 transfers instead of overflowing.
extern unsigned gApplCount;
extern unsigned gKernelCount;

// SIGUSR1 handlers, each installed by its own worker.
void kernel_sig_handler(int signo);
void appl_sig_handler(int signo);

// Installs handler for SIGUSR1 with an empty mask and no SA_RESTART, so that a
// stop request cuts short the worker's waiting call. Returns sigaction's result.
int install_stop_handler(void (*handler)(int));
