// Splits the command port's byte stream into messages. The first byte tells the form:
//   0x02 w w v v       binary write          0x03 w w        binary read
//   "01"               encoding probe
//   "02" WWWW VVVV     text write            "03" WWWW       text read
// where WWWW/VVVV are 16-bit numbers as four hex digits, low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsim {

struct CommandMessage {
    enum class Kind { NeedMore, Garbage, Probe, Write, Read };
    Kind kind = Kind::NeedMore;
    bool text = false;       // text encoding (for Write and Read)
    std::size_t length = 0;  // bytes the message takes; 1 for Garbage (drop one byte, resync)
    std::uint16_t word = 0;
    std::uint16_t value = 0;  // for Write
};

// Looks at the front of the buffered bytes. NeedMore when they are a valid start of a message
// that has not fully arrived; Garbage as soon as they cannot start one.
CommandMessage parseCommandMessage(const std::uint8_t* data, std::size_t length);

}  // namespace qvsim
