// qvctl bootloader ADDRESS REG VALUE [--page P] [--flag F] [--json]
#include "commands.h"
#include "json_output.h"

namespace qvctl {

int runBootLoader(const CommandLine& line, RunContext& context) {
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(line.value & 0xFF),
                                  static_cast<std::uint8_t>(line.value >> 8)};
    const InstrumentSession session(line.target, context);
    session.check("boot-loader write", [&](ConnectorInstance* instance) {
        return qvconnector_bootLoader(instance, static_cast<int32_t>(line.bootFlag),
                                      static_cast<int32_t>(line.page),
                                      static_cast<int32_t>(line.firstRegister), data);
    });
    if (line.json) {
        printJson({{"page", line.page},
                   {"register", line.firstRegister},
                   {"written", line.value},
                   {"flag", line.bootFlag}});
    }
    return kExitOk;
}

}  // namespace qvctl
