/*
 * Turns a target and a module into a ProbeResult by opening a session, reading its fields and then
 * its registers, and timing the whole. protocolOf works from the trace of the open, so it needs
 * the events recorded since just before it. The stages share one result that keeps the first
 * failure met, and `up` is derived from it at the end. An OperationError becomes a failed result
 * instead of reaching the caller.
 */
#include "instrument_probe.h"

#include <chrono>

namespace qvctl {
namespace {

// The protocol the library settled on, from the trace of the open: the port of its last
// connection, and on port 7 the encoding its probe recorded.
std::string protocolOf(const std::vector<TraceEvent>& events) {
    // Later events overwrite earlier ones, so the last successful connection decides. A connect on
    // port 7 gives "command-binary", which a following probe event with result "text" turns into
    // "command-text".
    std::string protocol;
    for (const TraceEvent& event : events) {
        if (event.name == "connect" && event.key("result") == "connected") {
            protocol = event.key("port") == "6653" ? "frame" : "command-binary";
        }
        if (event.name == "probe" && protocol != "frame" && event.key("result") == "text") {
            protocol = "command-text";
        }
    }
    return protocol;
}

void readRegisters(InstrumentSession& session, const Module& module, ProbeResult& result) {
    for (const ModuleRegister& moduleRegister : module.registers) {
        RegisterReading reading{moduleRegister, std::nullopt};
        // A failure that stops further reads, even one left by the fields, skips the call but not
        // the entry: if the first of three registers fails that way, all three are still listed,
        // without values.
        if (!result.failure || !stopsFurtherReads(*result.failure)) {
            // Over USB the reply fills 20 bytes of the area; its first word is the value.
            RegisterArea area;
            const auto page = static_cast<int32_t>(moduleRegister.page);
            const auto reg = static_cast<int32_t>(moduleRegister.reg);
            const auto failed = session.attempt(
                "reading register " + std::to_string(moduleRegister.reg),
                [page, reg](ConnectorInstance* instance, RegisterArea& out) {
                    return qvconnector_accessRegister(instance, 0, page, reg, out.words);
                },
                &area);
            if (failed && !result.failure) result.failure = failed->reason;
            if (!failed) reading.value = area.words[0];
        }
        result.registers.push_back(reading);
    }
}

}  // namespace

ProbeResult failedProbe(const Target& target, const Module& module, const std::string& kind,
                        const std::string& reason, double seconds) {
    ProbeResult result;
    result.address = target.text;
    result.module = module.name;
    result.seconds = seconds;
    // Reason takes the words first and the kind second, the reverse of the parameters here.
    result.failure = Reason{reason, kind};
    for (const ModuleRegister& moduleRegister : module.registers)
        result.registers.push_back({moduleRegister, {}});
    return result;
}

ProbeResult probeInstrument(const Target& target, const Module& module, TraceLog& trace,
                            UsbMacMap* usbMacs) {
    const auto start = std::chrono::steady_clock::now();
    ProbeResult result;
    result.address = target.text;
    result.module = module.name;
    RunContext context{trace, false, std::nullopt};
    context.usbMacs = usbMacs;
    try {
        // Taken before the session opens, or the connect events that protocolOf needs would be
        // missed.
        const std::size_t mark = trace.mark();
        InstrumentSession session(target, context);
        result.protocol = target.usb ? "usb" : protocolOf(session.eventsSince(mark));
        result.fields = readFields(session, false, module.compatibleModeAddress);
        for (const FieldValue& value : result.fields) {
            if (value.failure && !result.failure) result.failure = value.failure->reason;
        }
        readRegisters(session, module, result);
    } catch (const OperationError& error) {
        result.failure = error.failure.reason;
        // However far the reads had come, the list is rebuilt with one empty entry per register,
        // so none is missing or doubled.
        result.registers.clear();
        for (const ModuleRegister& moduleRegister : module.registers)
            result.registers.push_back({moduleRegister, {}});
    }
    result.up = !result.failure;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

std::optional<std::uint64_t> fieldValue(const ProbeResult& result, Field field) {
    for (const FieldValue& value : result.fields) {
        if (value.field == field) return value.value;
    }
    return std::nullopt;
}

}  // namespace qvctl
