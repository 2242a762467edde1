/*
 * Both locks are initialised statically, so they are ready before any worker starts.
 */
#include "handover.h"

pthread_mutex_t gClientFdLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gPhonetFdLock = PTHREAD_MUTEX_INITIALIZER;
