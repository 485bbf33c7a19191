/*
 * Puts the Windows API and C runtime calls for the terminal, the environment, temporary files and
 * descriptors behind the functions of console.h.
 */
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"

namespace qvctl {

bool standardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

bool setEnvironment(const std::string& name, const std::string& value) {
    return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

std::string createPrivateFile() {
    char directory[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(sizeof directory, directory);
    // A result above MAX_PATH is the size the buffer would need, so the directory was not filled
    // in.
    if (length == 0 || length > MAX_PATH) return "";
    // Creates the file under the user's own temporary directory, readable by that user.
    if (::GetTempFileNameA(directory, "qvt", 0, path) == 0) return "";
    // With 0 as its number argument, GetTempFileNameA has already created the file under this
    // name.
    return path;
}

std::FILE* separateStandardOutput() {
    // Taken before descriptor 1 is redirected, so the returned stream still reaches the original
    // output.
    const int copy = ::_dup(::_fileno(stdout));
    if (copy < 0) return nullptr;
    std::FILE* stream = ::_fdopen(copy, "w");
    if (stream == nullptr) {
        ::_close(copy);
        return nullptr;
    }
    ::_dup2(::_fileno(stderr), ::_fileno(stdout));
    return stream;
}

}  // namespace qvctl
