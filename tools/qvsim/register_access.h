// One register access as both protocols perform it: the register file does the work, and the
// result is described in the words the log uses.
#pragma once

#include <cstdint>
#include <string>

#include "register_file.h"

namespace qvsim {

struct AccessResult {
    std::uint16_t replyValue;  // the value read, or for a write the value written
    std::string description;   // "read word=0x0003 value=0x7f00" or "write word=... value=..."
    std::string applyLine;     // "apply index=5 value=0x00ff" for a closing pair, else empty
};

AccessResult performAccess(RegisterFile& registers, bool isWrite, std::uint16_t word,
                           std::uint16_t value);

}  // namespace qvsim
