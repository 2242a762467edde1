/*
 * Waits 5 s, loads the log switch, drops privileges and starts both workers, then checks every 2 s
 * until both flags clear, and stops the application worker before the modem one.
 */
#include <unistd.h>

#include "bridge_state.h"
#include "log.h"
#include "privileges.h"
#include "worker_control.h"

namespace {

constexpr useconds_t kStartDelayUs = 5000000;
constexpr useconds_t kSupervisionPeriodUs = 2000000;

}  // namespace

int main(int /*argc*/, char ** /*argv*/) {
  usleep(kStartDelayUs);
  load_log_switch();
  drop_privileges();
  KernelThread_Start();
  ApplThread_Start();
  while (gKernelRunning != 0 || gApplRunning != 0) {
    usleep(kSupervisionPeriodUs);
  }
  ApplThread_Stop();
  KernelThread_Stop();
  return 0;
}
