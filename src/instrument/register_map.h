// The instrument's register map and the 16-bit register word that names one access on both
// Ethernet protocols: bit 15 write flag, bits 14-11 page, bits 10-0 address.
#pragma once

#include <cstdint>

namespace qv {

// Registers the library's own operations address; all on page 0.
enum class DeviceRegister : std::uint16_t {
    IpHigh = 3,
    IpLow = 4,
    MaskHigh = 5,
    MaskLow = 6,
    GatewayHigh = 7,
    GatewayLow = 8,
    BoardFwRev = 9,
    CompatibleModeIndex = 10,
    CompatibleModeData = 11,  // 8-bit
    ByteRegister16 = 16,      // 8-bit
    BoardId = 20,
    MACAddrHigh = 26,
    MACAddrMiddle = 27,
    MACAddrLow = 28,
};

constexpr std::uint16_t registerNumber(DeviceRegister reg) {
    return static_cast<std::uint16_t>(reg);
}

// Values written to CompatibleModeIndex.
enum class CompatibleModeSelector : std::uint16_t {
    Octet1 = 1,  // bits 7-0 of the compatible-mode address value
    Octet2 = 2,
    Octet3 = 3,
    Octet4 = 4,  // bits 31-24
    FirstClosing = 5,
    SecondClosing = 10,
};

constexpr std::uint16_t kWriteFlag = 0x8000;

// The frame protocol forms its word without cutting the address to eleven bits: the address's
// upper bits merge into the page field (and, for a write, the write flag). Instruments rely on
// this, so it is kept exactly.
struct FrameWord {
    static constexpr bool writes(std::uint16_t rw) { return rw != 0; }

    static constexpr std::uint16_t read(std::uint8_t page, std::uint16_t address) {
        return static_cast<std::uint16_t>(((page << 11) | address) & 0x7FFF);
    }

    static constexpr std::uint16_t write(std::uint8_t page, std::uint16_t address) {
        return static_cast<std::uint16_t>(kWriteFlag | ((page & 0xF) << 11) | address);
    }
};

// The command protocol takes bit 0 of the direction and masks every field to its width.
struct CommandWord {
    static constexpr bool writes(std::uint16_t rw) { return (rw & 1) != 0; }

    static constexpr std::uint16_t make(std::uint16_t rw, std::uint8_t page,
                                        std::uint16_t address) {
        return static_cast<std::uint16_t>(((rw & 1) << 15) | ((page & 0xF) << 11) |
                                          (address & 0x7FF));
    }
};

// Registers that the frame protocol reads as 8 bits wide: their reply's high byte is ignored.
constexpr bool isByteRegisterWord(std::uint16_t word) {
    return word == registerNumber(DeviceRegister::CompatibleModeData) ||
           word == registerNumber(DeviceRegister::ByteRegister16);
}

}  // namespace qv
