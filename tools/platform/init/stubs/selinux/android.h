// The restorecon flags init's parser names; the checker never relabels.
#pragma once
#include <selinux/label.h>
#include <selinux/selinux.h>

// The flags are distinct powers of two, so they can be combined with bitwise or; restorecon below
// ignores them.
#define SELINUX_ANDROID_RESTORECON_NOCHANGE 1
#define SELINUX_ANDROID_RESTORECON_VERBOSE 2
#define SELINUX_ANDROID_RESTORECON_RECURSE 4
#define SELINUX_ANDROID_RESTORECON_FORCE 8
#define SELINUX_ANDROID_RESTORECON_DATADATA 16
#define SELINUX_ANDROID_RESTORECON_SKIPCE 32
#define SELINUX_ANDROID_RESTORECON_CROSS_FILESYSTEMS 64
#define SELINUX_ANDROID_RESTORECON_SKIP_SEHASH 128

extern "C" {
// Restorecon reports success without touching any file, no file-context handle is ever given, and
// setting one is ignored.
inline int selinux_android_restorecon(const char *, unsigned int) { return 0; }
inline struct selabel_handle *selinux_android_file_context_handle() { return nullptr; }
inline void selinux_android_set_sehandle(const struct selabel_handle *) {}
}
