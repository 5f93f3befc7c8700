// An owned file descriptor: closed once, when its owner ends or on request.
//
// Not copyable; one owner, any thread.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace velmora {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Returns the descriptor (-1 when none).
  int get() const { return fd_; }
  // Returns the descriptor and gives up owning it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns the errno of a failed close, or 0.
  int close() {
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace velmora
