#pragma once

// Body of the application worker: serves "/dev/socket/zarnbrd", one client
// at a time, and sends each chunk the client writes to the modem channel.
void *appl_thread(void *arg);
