// qvctl: command-line access to instruments through the qvconnector library.
// Exit codes: 0 success, 1 an instrument operation failed, 2 bad usage.
#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "progress.h"

namespace {

int dispatch(const qvctl::CommandLine& line, qvctl::RunContext& context) {
    using qvctl::Command;
    switch (line.command) {
        case Command::Show:
            return qvctl::runShow(line, context);
        case Command::Set:
            return qvctl::runSet(line, context);
        case Command::RegRead:
            return qvctl::runRegisterRead(line, context);
        case Command::RegWrite:
            return qvctl::runRegisterWrite(line, context);
        case Command::BootLoader:
            return qvctl::runBootLoader(line, context);
        case Command::UsbList:
            return qvctl::runUsbList(line, context);
        case Command::Doctor:
            return qvctl::runDoctor(line, context);
        case Command::Scan:
            return qvctl::runScan(line, context);
        case Command::Watch:
            return qvctl::runWatch(line, context);
        case Command::None:
            break;
    }
    return qvctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const qvctl::CommandLine line = qvctl::parseCommandLine(argc, argv);
    if (line.finished) {
        std::fputs(line.message.c_str(), line.toStandardError ? stderr : stdout);
        return line.exitCode;
    }
    // The trace must point at its file before the first instance is created.
    qvctl::TraceLog trace(line.trace);
    qvctl::RunContext context{trace, qvctl::progressWanted(line.json, trace.echoing())};
    try {
        return dispatch(line, context);
    } catch (const qvctl::OperationError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "qvctl: %s\n", error.message.c_str());
        return qvctl::kExitFailed;
    }
}
