/*
 * Sends standard error to an unlinked temporary file for as long as the object lives. The
 * constructor flushes and saves the old descriptor before the dup2, and the destructor flushes and
 * restores it. text() rereads from offset 0 with pread, so it can be called repeatedly.
 */
#include "capture_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

StderrCapture::StderrCapture() {
  char path[] = "/tmp/zarn-stderr-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  unlink(path);
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(file_, chunk, sizeof(chunk), offset);
    if (n <= 0) {
      break;
    }
    out.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}
