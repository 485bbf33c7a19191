// qvctl reg read ADDRESS REG [--page P] [--json]
// qvctl reg write ADDRESS REG VALUE [--page P]
#include <cstdio>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace qvctl {
namespace {

// Over USB the library answers a register access with a 20-byte reply written into the value
// area, so the area always has room for it; over Ethernet only its first word is used.
struct RegisterArea {
    std::uint16_t words[10] = {};
};

void printUsbReply(const RegisterArea& area, bool json, std::uint32_t reg) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(area.words);
    if (json) std::printf("{\"register\": %u, \"reply\": [", reg);
    for (std::size_t i = 0; i < sizeof area.words; ++i) {
        if (json) {
            std::printf(i ? ", %u" : "%u", bytes[i]);
        } else {
            std::printf(i ? " %02x" : "%02x", bytes[i]);
        }
    }
    std::printf(json ? "]}\n" : "\n");
}

}  // namespace

int runRegister(const Words& words) {
    if (words.empty()) throw UsageError{"usage: qvctl reg read|write ..."};
    const std::string action = words[0];
    const CliArgs args(Words(words.begin() + 1, words.end()), {"page"}, {"json"});
    const std::uint32_t page =
        args.option("page") ? parseNumber(*args.option("page"), 15, "page") : 0;

    if (action == "read") {
        args.expectPositional(2, "reg read ADDRESS REG [--page P] [--json]");
        const auto reg = parseNumber(args.positional()[1], 2047, "register");
        InstrumentSession session(args.positional()[0]);
        RegisterArea area;
        session.check(qvconnector_accessRegister(session.get(), 0, static_cast<int32_t>(page),
                                                 static_cast<int32_t>(reg), area.words) != 0,
                      "register read");
        if (!session.isEthernet()) {
            printUsbReply(area, args.flag("json"), reg);
            return 0;
        }
        const std::uint16_t value = area.words[0];
        if (args.flag("json")) {
            std::printf("{\"page\": %u, \"register\": %u, \"value\": %u}\n", page, reg, value);
        } else {
            std::printf("%s\n", formatHex16(value).c_str());
        }
        return 0;
    }
    if (action == "write") {
        args.expectPositional(3, "reg write ADDRESS REG VALUE [--page P]");
        const auto reg = parseNumber(args.positional()[1], 2047, "register");
        RegisterArea area;
        area.words[0] =
            static_cast<std::uint16_t>(parseNumber(args.positional()[2], 0xFFFF, "value"));
        InstrumentSession session(args.positional()[0]);
        session.check(qvconnector_accessRegister(session.get(), 1, static_cast<int32_t>(page),
                                                 static_cast<int32_t>(reg), area.words) != 0,
                      "register write");
        return 0;
    }
    throw UsageError{"usage: qvctl reg read|write ..."};
}

}  // namespace qvctl
