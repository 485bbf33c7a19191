// Runs the real qvctl binary as a child process and collects what it printed and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvctltest {

struct RunResult {
    bool finished = false;  // false: still running at the time limit, then killed
    int exitCode = -1;      // 128 + signal number when a signal ended it
    std::string out;
    std::string err;
    double ms = 0;
};

// Runs qvctl with exactly these arguments, waiting at most timeoutMs for it to end.
RunResult runQvctl(const std::vector<std::string>& args, int timeoutMs = 20000);

std::vector<std::string> splitLines(const std::string& text);

// "key   value" lines as qvctl show prints them: the key is the text before the first run of two
// or more spaces.
std::map<std::string, std::string> keyValueLines(const std::string& text);

}  // namespace qvctltest
