// qvctl reg read ADDRESS REG [--page P] [--json]
// qvctl reg write ADDRESS REG VALUE [--page P]
#include <cstdio>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace qvctl {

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
        std::uint16_t value = 0;
        session.check(qvconnector_accessRegister(session.get(), 0, static_cast<int32_t>(page),
                                                 static_cast<int32_t>(reg), &value) != 0,
                      "register read");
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
        auto value = static_cast<std::uint16_t>(parseNumber(args.positional()[2], 0xFFFF, "value"));
        InstrumentSession session(args.positional()[0]);
        session.check(qvconnector_accessRegister(session.get(), 1, static_cast<int32_t>(page),
                                                 static_cast<int32_t>(reg), &value) != 0,
                      "register write");
        return 0;
    }
    throw UsageError{"usage: qvctl reg read|write ..."};
}

}  // namespace qvctl
