#include "worker_control.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <ctime>

#include "../appl/appl_thread.h"
#include "../modem/kernel_thread.h"
#include "bridge_state.h"
#include "log.h"

namespace {

// How a stop operation learns that its worker has ended: the thread is
// joinable, so its handle stays valid for pthread_kill until it is joined,
// and the worker's last act is to mark its end here.
struct WorkerEnd {
  pthread_mutex_t lock;
  pthread_cond_t ended_cond;
  int ended;
  int started;
  int joined;
};

WorkerEnd gKernelEnd{PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};
WorkerEnd gApplEnd{PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};

constexpr int kStopWaitSeconds = 2;

void prepare(WorkerEnd &end) {
  // The wait must not stretch or shrink when the wall clock is set.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_destroy(&end.ended_cond);
  pthread_cond_init(&end.ended_cond, &attr);
  pthread_condattr_destroy(&attr);
  end.ended = 0;
  end.started = 0;
  end.joined = 0;
}

void mark_ended(WorkerEnd &end) {
  pthread_mutex_lock(&end.lock);
  end.ended = 1;
  pthread_cond_broadcast(&end.ended_cond);
  pthread_mutex_unlock(&end.lock);
}

void *run_kernel_worker(void *arg) {
  void *result = kernel_thread(arg);
  mark_ended(gKernelEnd);
  return result;
}

void *run_appl_worker(void *arg) {
  void *result = appl_thread(arg);
  mark_ended(gApplEnd);
  return result;
}

void start(WorkerEnd &end, pthread_t &handle, void *(*body)(void *)) {
  prepare(end);
  handle = pthread_t{};
  if (pthread_create(&handle, nullptr, body, nullptr) == 0) {
    end.started = 1;
  }
}

void stop(WorkerEnd &end, pthread_t handle, std::atomic<int> &running) {
  if (end.started == 0 || end.joined != 0) {
    return;
  }
  running = 0;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kStopWaitSeconds;

  pthread_mutex_lock(&end.lock);
  if (end.ended == 0) {
    pthread_kill(handle, SIGUSR1);
  }
  int waited = 0;
  while (end.ended == 0 && waited == 0) {
    waited = pthread_cond_timedwait(&end.ended_cond, &end.lock, &deadline);
  }
  const int ended = end.ended;
  pthread_mutex_unlock(&end.lock);
  // A worker that has not ended in time is left to the process's exit.
  if (ended != 0) {
    pthread_join(handle, nullptr);
    end.joined = 1;
  }
}

}  // namespace

int KernelThread_Start() {
  ZLOGD("KernelThread_Start ---\n");
  gKernelRunning = 1;
  start(gKernelEnd, gKernelThread, run_kernel_worker);
  return 0;
}

int ApplThread_Start() {
  ZLOGD("ApplThread_Start ---\n");
  gApplRunning = 1;
  start(gApplEnd, gApplThread, run_appl_worker);
  return 0;
}

int KernelThread_Stop() {
  ZLOGD("KernelThread_Stop ---\n");
  stop(gKernelEnd, gKernelThread, gKernelRunning);
  return 0;
}

int ApplThread_Stop() {
  ZLOGD("ApplThread_Stop ---\n");
  stop(gApplEnd, gApplThread, gApplRunning);
  return 0;
}
