// Building a Windows command line for CreateProcess from separate arguments.
#pragma once

#include <string>

namespace qvtest {

// One argument as CommandLineToArgvW and the C runtime read it back (Wine applies the same rules
// when it builds a native program's argv): quoted when it holds blanks or quotes, with the
// backslashes before a quote doubled and the quote escaped.
std::string quotedArgument(const std::string& argument);

}  // namespace qvtest
