// Host stand-in for the platform's control-socket lookup.
#pragma once

#define ANDROID_SOCKET_ENV_PREFIX "ANDROID_SOCKET_"
#define ANDROID_SOCKET_DIR "/dev/socket"

#ifdef __cplusplus
extern "C" {
#endif

// The descriptor of the socket init created for the service as
// ANDROID_SOCKET_DIR/name and passed in ANDROID_SOCKET_<name>; -1 when there
// is none, or when the descriptor is not a socket bound to that path.
int android_get_control_socket(const char *name);

#ifdef __cplusplus
}
#endif
