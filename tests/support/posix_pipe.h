// A POSIX pipe made close-on-exec, both ends closed on destruction.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace qvtest {

// Holds both descriptors in one array where -1 marks an end closed or never opened, so destruction
// after an early close closes nothing twice.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Looks at the read end only, so it also turns false after closeRead().
    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeOne(0); }
    void closeWrite() { closeOne(1); }

  private:
    void closeOne(int i) {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2];
};

}  // namespace qvtest
