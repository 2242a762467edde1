// How strace names the system calls behind some library functions, on the
// architecture the tests are built for.
#pragma once

#include <sys/syscall.h>

#include <initializer_list>

// pthread_create: glibc uses clone3 on x86-64 only.
#if defined(__x86_64__)
inline constexpr const char *kCloneCall = "clone3";
inline constexpr long kCloneNumber = SYS_clone3;
#else
inline constexpr const char *kCloneCall = "clone";
inline constexpr long kCloneNumber = SYS_clone;
#endif

#if defined(__arm__)
// 32-bit ARM: the 32-bit-id and large-file variants, and a send call of its
// own for send(), which write_all uses toward the client.
inline constexpr const char *kFcntlCall = "fcntl64";
inline constexpr const char *kSetuidCall = "setuid32";
inline constexpr const char *kSendCalls = "sendto,send";
#else
inline constexpr const char *kFcntlCall = "fcntl";
inline constexpr const char *kSetuidCall = "setuid";
inline constexpr const char *kSendCalls = "sendto";
#endif

// sleep(): the calls glibc waits in, by version and word size.
inline constexpr std::initializer_list<long> kSleepCalls = {
    SYS_clock_nanosleep,
#ifdef SYS_clock_nanosleep_time64
    SYS_clock_nanosleep_time64,
#endif
#ifdef SYS_nanosleep
    SYS_nanosleep,
#endif
};

// The same for strace's -e trace=, names that an architecture lacks skipped.
inline constexpr const char *kSleepCallNames =
    "?clock_nanosleep,?clock_nanosleep_time64,?nanosleep";
