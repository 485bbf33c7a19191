// qvctl bootloader ADDRESS REG VALUE [--page P] [--flag F] [--json]
#include <array>

#include "commands.h"
#include "json_output.h"

namespace qvctl {

int runBootLoader(const CommandLine& line, RunContext& context) {
    // The register value goes out low byte first: 0x1234 is passed as 0x34, 0x12.
    const std::array<std::uint8_t, 2> data = {static_cast<std::uint8_t>(line.value & 0xFF),
                                              static_cast<std::uint8_t>(line.value >> 8)};
    const auto flag = static_cast<int32_t>(line.bootFlag);
    const auto page = static_cast<int32_t>(line.page);
    const auto reg = static_cast<int32_t>(line.firstRegister);
    InstrumentSession session(line.target, context);
    session.check("boot-loader write",
                  [data, flag, page, reg](ConnectorInstance* instance, NoOutput&) {
                      return qvconnector_bootLoader(instance, flag, page, reg, data.data());
                  });
    // Without --json nothing is printed here; the exit code alone reports the write.
    if (line.json) {
        printJson({{"page", line.page},
                   {"register", line.firstRegister},
                   {"written", line.value},
                   {"flag", line.bootFlag}});
    }
    return kExitOk;
}

}  // namespace qvctl
