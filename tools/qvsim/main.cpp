// qvsim: a stand-in for one laboratory instrument on the network, for developing and testing
// host software without hardware.
#include <cstdio>

#include "log.h"
#include "options.h"
#include "server.h"
#include "stop_signal.h"

namespace {
constexpr int kExitUsage = 2;
}

int main(int argc, char** argv) {
    const qvsim::ParsedCommandLine parsed = qvsim::parseCommandLine(argc, argv);
    switch (parsed.outcome) {
        case qvsim::ParsedCommandLine::Outcome::Help:
            std::fputs(qvsim::usageText().c_str(), stdout);
            return qvsim::kExitOk;
        case qvsim::ParsedCommandLine::Outcome::Error:
            std::fprintf(stderr, "qvsim: %s\n", parsed.error.c_str());
            return kExitUsage;
        case qvsim::ParsedCommandLine::Outcome::Run:
            break;
    }

    qvsim::StopSignal stop;
    if (!stop.install()) {
        std::perror("qvsim: cannot create the stop pipe");
        return qvsim::kExitFailure;
    }
    qvsim::Log log(parsed.options.verbose);
    return qvsim::Server(parsed.options, log, stop).run();
}
