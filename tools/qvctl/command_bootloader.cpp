// qvctl bootloader ADDRESS REG VALUE [--page P] [--flag F]
#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace qvctl {

int runBootLoader(const Words& words) {
    const CliArgs args(words, {"page", "flag"}, {});
    args.expectPositional(3, "bootloader ADDRESS REG VALUE [--page P] [--flag F]");
    const std::uint32_t page =
        args.option("page") ? parseNumber(*args.option("page"), 15, "page") : 0;
    const std::uint32_t flag =
        args.option("flag") ? parseNumber(*args.option("flag"), 1, "flag") : 1;
    const auto reg = parseNumber(args.positional()[1], 2047, "register");
    const auto value = parseNumber(args.positional()[2], 0xFFFF, "value");
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                  static_cast<std::uint8_t>(value >> 8)};
    InstrumentSession session(args.positional()[0]);
    session.check(
        qvconnector_bootLoader(session.get(), static_cast<int32_t>(flag),
                               static_cast<int32_t>(page), static_cast<int32_t>(reg), data) != 0,
        "boot-loader write");
    return 0;
}

}  // namespace qvctl
