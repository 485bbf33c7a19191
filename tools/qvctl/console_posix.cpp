/*
 * Puts POSIX calls for the terminal, the environment, temporary files and descriptors behind the
 * platform-neutral functions of console.h.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "console.h"

namespace qvctl {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool setEnvironment(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string createPrivateFile() {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern =
        std::string(directory && *directory ? directory : "/tmp") + "/qvctl-trace-XXXXXX";
    // mkstemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int fd = ::mkstemp(path.data());  // mode 0600
    if (fd < 0) return "";
    ::close(fd);
    return path.data();
}

std::FILE* separateStandardOutput() {
    // Must come before the redirection below: the copy keeps the original output reachable, and
    // once fdopen succeeds the stream owns it.
    const int copy = ::dup(STDOUT_FILENO);
    if (copy < 0) return nullptr;
    std::FILE* stream = ::fdopen(copy, "w");
    if (stream == nullptr) {
        ::close(copy);
        return nullptr;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return stream;
}

}  // namespace qvctl
