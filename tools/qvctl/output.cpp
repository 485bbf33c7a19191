/*
 * Holds the stream for qvctl's own output, flushing buffered text before the switch.
 */
#include "output.h"

#include "console.h"

namespace qvctl {
namespace {

std::FILE* kept = nullptr;

}  // namespace

std::FILE* out() { return kept != nullptr ? kept : stdout; }

void keepStandardOutput() {
    std::fflush(stdout);
    kept = separateStandardOutput();
}

}  // namespace qvctl
