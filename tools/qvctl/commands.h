// Each qvctl command takes the words after its name and returns the exit code.
#pragma once

#include <string>
#include <vector>

namespace qvctl {

using Words = std::vector<std::string>;

int runRegister(const Words& words);
int runBootLoader(const Words& words);
int runShow(const Words& words);
int runSet(const Words& words);
int runUsb(const Words& words);

}  // namespace qvctl
