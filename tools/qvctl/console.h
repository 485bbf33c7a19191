// What qvctl needs of the operating system besides sockets: whether standard error is a terminal,
// the environment, a private file for the library's trace, and its own standard output. One
// source per platform.
#pragma once

#include <cstdio>
#include <string>

namespace qvctl {

bool standardErrorIsTerminal();

// Sets a variable of this process's environment, read by the library when its first instance
// is created.
bool setEnvironment(const std::string& name, const std::string& value);

// Creates an empty file that only this user can read, in the temporary directory, and returns
// its path; "" when none can be made.
std::string createPrivateFile();

// Opens a stream on a copy of standard output, then points the process's standard output at
// standard error, so that what others in the process print there cannot reach qvctl's output.
// nullptr (and nothing changed) when the copy cannot be made.
std::FILE* separateStandardOutput();

}  // namespace qvctl
