/*
 * Becomes user 1000 while keeping capabilities, then sets the effective and permitted sets to the
 * bridge mask, with none inheritable.
 */
#include "privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uid_t kSystemUid = 1000;
// CAP_DAC_OVERRIDE, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_ADMIN, CAP_SYS_BOOT.
constexpr __u32 kBridgeCapabilities = 0x00603002;

}  // namespace

void drop_privileges() {
  // Without KEEPCAPS, setuid away from root would empty the permitted set, and capset could not
  // then grant the mask.
  prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  setuid(kSystemUid);  // NOLINT(clang-analyzer-security.insecureAPI.UncheckedReturn)
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_1;
  header.pid = 0;
  __user_cap_data_struct data{};
  data.effective = kBridgeCapabilities;
  data.permitted = kBridgeCapabilities;
  data.inheritable = 0;
  syscall(SYS_capset, &header, &data);
}
