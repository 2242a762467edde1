// Sizes shared by both workers' transfer buffers.
#pragma once

// A read or receive takes at most this many bytes...
constexpr int kTransferMax = 2051;
// ...into a buffer one byte larger, whose last byte stays 0 so that the
// contents can always be printed as a string.
constexpr int kTransferBufferSize = kTransferMax + 1;

// Workers wait in select at most this long before testing their flag again.
constexpr long kSelectTimeoutSeconds = 10;
// Pause after a failed or timed-out select.
constexpr unsigned kSelectRetryPauseUs = 5000;
