// qvctl reg read ADDRESS REG[..REG2] [--page P] [--json]: one line (or JSON object) per register
// qvctl reg write ADDRESS REG VALUE [--page P] [--json]
#include <cstdio>

#include "commands.h"
#include "instrument_state.h"
#include "json_output.h"
#include "output.h"
#include "value_text.h"

namespace qvctl {
namespace {

// Copies the whole array as bytes in memory order, without swapping. Access through unsigned char
// is allowed for any object, and the widening to unsigned makes the bytes numbers in JSON and fits
// %02x.
std::vector<unsigned> replyBytes(const RegisterArea& area) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(area.words);
    return std::vector<unsigned>(bytes, bytes + sizeof area.words);
}

std::string replyText(const RegisterArea& area) {
    std::string text;
    // Room for two hex digits and the terminating null, as a byte is at most 255. Bytes 1 and 171
    // give "01 ab".
    char byte[4];
    for (unsigned value : replyBytes(area)) {
        std::snprintf(byte, sizeof byte, "%02x", value);
        text += (text.empty() ? "" : " ") + std::string(byte);
    }
    return text;
}

// Either area or failure has to be set: with a null area, the failure is dereferenced. The value
// or reply key is present both ways, null on failure, with the failure's fields merged in beside
// it.
Json readJson(const InstrumentSession& session, const CommandLine& line, std::uint32_t reg,
              const RegisterArea* area, const Failure* failure) {
    Json object = Json::object();
    if (session.isEthernet()) object["page"] = line.page;
    object["register"] = reg;
    const char* key = session.isEthernet() ? "value" : "reply";
    if (area == nullptr) {
        object[key] = nullptr;
        object.update(failureJson(*failure));
    } else if (session.isEthernet()) {
        object[key] = area->words[0];
    } else {
        object[key] = replyBytes(*area);
    }
    return object;
}

}  // namespace

// Reads in rising order; a range reports each register, read or not. If 5..9 meets a stopping
// failure at 7, registers 8 and 9 are listed as not read without a call to the instrument, and the
// exit code is kExitFailed.
int runRegisterRead(const CommandLine& line, RunContext& context) {
    InstrumentSession session(line.target, context);
    const bool range = line.lastRegister != line.firstRegister;
    bool allRead = true;
    std::optional<Failure> stopped;  // after a time-out, the rest of a range is not tried
    std::uint32_t skippedFrom = 0;
    for (std::uint32_t reg = line.firstRegister; reg <= line.lastRegister; ++reg) {
        // Fresh for each register, so the previous one's words cannot show up under this number.
        RegisterArea area;
        std::optional<Failure> error;
        if (stopped) {
            error = Failure{
                "register " + std::to_string(reg) + " was not read after " + stopped->message,
                stopped->reason};
        } else {
            const auto page = static_cast<int32_t>(line.page);
            error = session.attempt(
                "reading register " + std::to_string(reg),
                [page, reg](ConnectorInstance* instance, RegisterArea& output) {
                    return qvconnector_accessRegister(instance, 0, page, static_cast<int32_t>(reg),
                                                      output.words);
                },
                &area);
        }
        // One register alone fails as a whole; a range goes on past a failed register.
        if (error && !range) throw OperationError{*error};
        allRead = allRead && !error;
        if (line.json) {
            printJson(
                readJson(session, line, reg, error ? nullptr : &area, error ? &*error : nullptr));
        } else {
            const std::string value =
                !error    ? (session.isEthernet() ? formatHex16(area.words[0]) : replyText(area))
                : stopped ? "(not read)"
                          : "(could not be read)";
            // A single register prints its bare value; a range puts the register number in front.
            if (range) {
                std::fprintf(out(), "%s  %s\n",
                             formatHex16(static_cast<std::uint16_t>(reg)).c_str(), value.c_str());
            } else {
                std::fprintf(out(), "%s\n", value.c_str());
            }
            // Flushed before the error below, so the line and its message keep their order when
            // both streams share a terminal.
            std::fflush(out());
        }
        // `stopped` is still empty for the failure that ends the reading, so that one is printed
        // here. The skipped registers after it share the one summary below the loop.
        if (error && !stopped) std::fprintf(stderr, "qvctl: %s\n", error->message.c_str());
        if (error && !stopped && stopsFurtherReads(error->reason)) {
            stopped = error;
            skippedFrom = reg + 1;
        }
    }
    // When the last register is the one that failed, skippedFrom lies past the end and there is
    // nothing to list.
    if (stopped && skippedFrom <= line.lastRegister) {
        std::fprintf(stderr, "qvctl: not read after that failure: registers %u..%u\n",
                     static_cast<unsigned>(skippedFrom), static_cast<unsigned>(line.lastRegister));
    }
    return allRead ? kExitOk : kExitFailed;
}

int runRegisterWrite(const CommandLine& line, RunContext& context) {
    InstrumentSession session(line.target, context);
    const auto page = static_cast<int32_t>(line.page);
    const auto reg = static_cast<int32_t>(line.firstRegister);
    const std::uint16_t value = line.value;
    // No result is examined, so the success output below relies on check not returning normally
    // after a failed write.
    session.check("writing register " + std::to_string(line.firstRegister),
                  [page, reg, value](ConnectorInstance* instance, NoOutput&) {
                      RegisterArea area;
                      area.words[0] = value;
                      return qvconnector_accessRegister(instance, 1, page, reg, area.words);
                  });
    if (line.json) {
        Json object = Json::object();
        if (session.isEthernet()) object["page"] = line.page;
        object["register"] = line.firstRegister;
        // The value from the command line, not one read back from the instrument.
        object["written"] = line.value;
        printJson(object);
    }
    return kExitOk;
}

}  // namespace qvctl
