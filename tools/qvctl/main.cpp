// qvctl: command-line access to instruments through the qvconnector library.
// Exit codes: 0 success, 1 an instrument operation failed, 2 bad usage, 130 interrupted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "host_lookup.h"
#include "json_output.h"
#include "output.h"
#include "progress.h"
#include "text_numbers.h"
#include "usb_mac_lookup.h"
#include "value_text.h"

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
        case Command::Serve:
            return qvctl::runServe(line, context);
        case Command::Apply:
            return qvctl::runApply(line, context);
        case Command::Inventory:
            return qvctl::runInventory(line, context);
        case Command::None:
            break;
    }
    return qvctl::kExitUsage;
}

// --json anywhere on the line, even on one that cannot be parsed.
bool jsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// A host name's address, looked up before anything else so that the library sees dotted text.
// Throws OperationError when there is none.
void resolveHostName(qvctl::Target* target) {
    if (target->hostName.empty()) return;
    std::string why;
    const auto ip = qvctl::lookUpIpv4(target->hostName, &why);
    if (ip && *ip == qvtools::kBroadcastAddress) {
        why = "the host name '" + target->hostName + "' stands for the broadcast address";
    }
    if (!ip || !why.empty()) throw qvctl::OperationError{qvctl::plainFailure(why, "address")};
    target->ip = *ip;
    target->text = qvctl::formatDotted(*ip);
}

// The message without its "qvctl: " and line end, as the JSON of a usage error gives it.
std::string bareMessage(std::string message) {
    const std::string prefix = "qvctl: ";
    if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// A failure as every command ends with one: a line on standard error, and with --json the
// failure's object on standard output.
void reportFailure(const qvctl::Failure& failure, bool json) {
    std::fflush(qvctl::out());
    std::fprintf(stderr, "qvctl: %s\n", failure.message.c_str());
    if (json) qvctl::printJson(qvctl::failureJson(failure));
}

}  // namespace

int main(int argc, char** argv) {
    qvctl::keepStandardOutput();
    qvctl::CommandLine line = qvctl::parseCommandLine(argc, argv);
    if (line.finished) {
        const bool json = jsonAsked(argc, argv);
        // With --json, standard output holds JSON whatever the line asked for.
        if (json && line.exitCode == qvctl::kExitOk) {
            std::string text = line.message;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            qvctl::printJson({{line.version ? "version" : "help", text}});
            return line.exitCode;
        }
        const std::string message = bareMessage(line.message);
        std::fputs(line.message.c_str(), line.toStandardError ? stderr : qvctl::out());
        if (json) qvctl::printJson(qvctl::failureJson(qvctl::plainFailure(message, "usage")));
        return line.exitCode;
    }
    // The trace must point at its file before the first instance is created.
    qvctl::TraceLog trace(line.trace);
    // scan, apply and inventory bound each address's port check; every other command each call
    // to the instrument.
    const bool perAddress = line.command == qvctl::Command::Scan ||
                            line.command == qvctl::Command::Apply ||
                            line.command == qvctl::Command::Inventory;
    const std::optional<int> callLimit = perAddress ? std::nullopt : line.timeoutMs;
    qvctl::RunContext context{trace, qvctl::progressWanted(line.json, trace.echoing()), callLimit};
    int code = qvctl::kExitFailed;
    try {
        resolveHostName(&line.target);
        if (line.target.usbMac) qvctl::findUsbMac(&line.target, context);
        code = dispatch(line, context);
    } catch (const qvctl::OperationError& error) {
        reportFailure(error.failure, line.json);
    } catch (const std::exception& error) {
        // Out of memory or threads: still a failure in the one shape, never an abort.
        reportFailure(qvctl::plainFailure(error.what(), "unknown"), line.json);
    }
    if (context.abandoned) {
        // A library call that outlived its time limit is still running on another thread: end
        // the process without waiting for it, and without tearing down what it uses.
        trace.finish();
        std::fflush(qvctl::out());
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}
