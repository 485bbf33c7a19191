// qvctl's standard output. The library may print on the process's standard output (a USB
// transfer that ends in an error prints "Error: N"), so qvctl moves that stream to standard
// error at start and writes its own output, text and JSON alike, to the stream kept here.
#pragma once

#include <cstdio>

namespace qvctl {

// Where qvctl's own output goes: the saved standard output once keepStandardOutput() has run,
// stdout before (as in tests that call the commands' parts directly).
std::FILE* out();

// Keeps the real standard output for qvctl alone and points the process's standard output at
// standard error. Called once, first thing in main.
void keepStandardOutput();

}  // namespace qvctl
