// libprocessgroup is called only when a service starts or stops, which the
// checker never does: every call fails.
#include <processgroup/processgroup.h>

// Cgroups are reported unavailable, and each boolean call below reports failure with false.
bool CgroupsAvailable() { return false; }
bool SetTaskProfiles(pid_t, const std::vector<std::string> &, bool) { return false; }
bool SetProcessProfiles(uid_t, pid_t, const std::vector<std::string> &) { return false; }
// The int calls report failure with -1; removeAllEmptyProcessGroups has nothing to report and does
// nothing.
int killProcessGroup(uid_t, pid_t, int) { return -1; }
int killProcessGroupOnce(uid_t, pid_t, int) { return -1; }
int createProcessGroup(uid_t, pid_t, bool) { return -1; }
void removeAllEmptyProcessGroups() {}
bool setProcessGroupSwappiness(uid_t, pid_t, int) { return false; }
bool setProcessGroupSoftLimit(uid_t, pid_t, int64_t) { return false; }
bool setProcessGroupLimit(uid_t, pid_t, int64_t) { return false; }
// This string-view overload fails just as the vector one above does.
bool SetProcessProfiles(uid_t, pid_t, std::initializer_list<std::string_view>) { return false; }
// Neither lookup writes to its output string, so a caller finds it unchanged.
bool CgroupGetControllerPath(const std::string &, std::string *) { return false; }
bool CgroupGetControllerFromPath(const std::string &, std::string *) { return false; }
