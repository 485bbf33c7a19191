// What qvctl needs of the operating system besides sockets: whether standard error is a terminal,
// the environment, and a private file for the library's trace. One source per platform.
#pragma once

#include <string>

namespace qvctl {

bool standardErrorIsTerminal();

// Sets a variable of this process's environment, read by the library when its first instance
// is created.
bool setEnvironment(const std::string& name, const std::string& value);

// Creates an empty file that only this user can read, in the temporary directory, and returns
// its path; "" when none can be made.
std::string createPrivateFile();

}  // namespace qvctl
