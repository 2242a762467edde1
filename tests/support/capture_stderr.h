// Redirects standard error into a temporary file for the lifetime of the
// object, so tests can read what the log stand-in wrote.
#pragma once

#include <string>

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Everything written to standard error since construction.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};
