/*
 * Defines the shared run flags, descriptors, thread handles and counters, and the SIGUSR1 handlers
 * that stop a worker by clearing its flag.
 */
#include "bridge_state.h"

#include <csignal>

std::atomic<int> gKernelRunning{1};
std::atomic<int> gApplRunning{1};
std::atomic<int> gClientFd{0};
std::atomic<int> gPhonetFd{0};

pthread_t gKernelThread{};
pthread_t gApplThread{};

unsigned gApplCount = 0;
unsigned gKernelCount = 0;

// The handler only stores to a lock-free atomic, which a signal handler may do.
void kernel_sig_handler(int /*signo*/) { gKernelRunning = 0; }

void appl_sig_handler(int /*signo*/) { gApplRunning = 0; }

int install_stop_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(SIGUSR1, &action, nullptr);
}
