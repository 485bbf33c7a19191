// qvctl serve is built on Linux only: its HTTP library does not build for Windows here.
#include <cstdio>

#include "commands.h"

namespace qvctl {

int runServe(const CommandLine&, RunContext&) {
    std::fprintf(stderr,
                 "qvctl: serving (qvctl serve) is a Linux feature; run it from the Linux build\n");
    return kExitFailed;
}

}  // namespace qvctl
