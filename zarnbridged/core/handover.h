// Guards for the two descriptors that one worker owns and the other uses.
// The owner holds the lock while it publishes or closes-and-resets; the user
// holds it for the whole use, so it never touches a closed or reused number.
#pragma once

#include <pthread.h>

extern pthread_mutex_t gClientFdLock;
extern pthread_mutex_t gPhonetFdLock;
