// qvsim: a stand-in for laboratory instruments on the network, for developing and testing host
// software without hardware.
#include <cstdio>

#include "log.h"
#include "options.h"
#include "server.h"
#include "stop_signal.h"
#include "usb_launcher.h"

int main(int argc, char** argv) {
    // Tested before the ordinary parser, which defines no usb subcommand and would reject the word
    // as a bad command line.
    if (qvsim::isUsbCommand(argc, argv)) return qvsim::runUsbHelper(argc, argv);
    const qvsim::ParsedCommandLine parsed = qvsim::parseCommandLine(argc, argv);
    if (parsed.outcome == qvsim::ParsedCommandLine::Outcome::Exit) {
        // Help and version text carries its own line ends and goes out unchanged; an error is one
        // bare line that gets its prefix and newline here.
        if (parsed.exitCode == qvsim::kExitOk) {
            std::fputs(parsed.output.c_str(), stdout);
        } else {
            std::fprintf(stderr, "qvsim: %s\n", parsed.output.c_str());
        }
        return parsed.exitCode;
    }

    qvsim::StopSignal stop;
    if (!stop.install()) {
        std::perror("qvsim: cannot create the stop pipe");
        return qvsim::kExitFailure;
    }
    qvsim::Log log(parsed.options.verbose);
    // stop and log are declared before the temporary Server, so they outlive it.
    return qvsim::Server(parsed.options, log, stop).run();
}
