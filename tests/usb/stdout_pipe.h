// Standard output pointed at a pipe for a test's span, full or without a reader, to show that the
// library's printed message neither waits for it nor raises SIGPIPE. gtest prints nothing while
// it is in place.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace qvtest {

class StdoutPipe {
  public:
    StdoutPipe() {
        std::fflush(stdout);  // nothing buffered before is written into the pipe
        saved_ = ::dup(STDOUT_FILENO);
        if (::pipe(ends_) != 0) return;
        ::dup2(ends_[1], STDOUT_FILENO);
    }
    ~StdoutPipe() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        closeReader();
        if (ends_[1] >= 0) ::close(ends_[1]);
    }
    // Fills the pipe to the last byte, leaving standard output's description blocking.
    void fill() {
        const int flags = ::fcntl(ends_[1], F_GETFL);
        ::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
        const char block[512] = {};
        while (::write(ends_[1], block, sizeof block) > 0) {
        }
        while (::write(ends_[1], block, 1) > 0) {
        }
        ::fcntl(ends_[1], F_SETFL, flags);
    }
    void closeReader() {
        if (ends_[0] >= 0) ::close(ends_[0]);
        ends_[0] = -1;
    }

  private:
    int saved_ = -1;
    int ends_[2] = {-1, -1};
};

}  // namespace qvtest
