// Starting and stopping the two workers.
#pragma once

int KernelThread_Start();
int ApplThread_Start();
// Each clears the worker's flag, signals it if it still runs and waits at most
// 2 s for its end. Always returns 0.
int KernelThread_Stop();
int ApplThread_Stop();
