// The simulated instrument's state: 32768 16-bit registers, indexed by the page and address bits
// of a register word, shared by every connection of the process.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace qvsim {

// Power-on values of the registers that describe the instrument.
struct InstrumentIdentity {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint64_t mac = 0;  // 48 bits
    std::uint16_t boardId = 0;
    std::uint16_t firmwareRevision = 0;
};

// Register numbers on page 0 that carry a meaning.
namespace reg {
constexpr std::uint16_t kIpHigh = 3;
constexpr std::uint16_t kIpLow = 4;
constexpr std::uint16_t kMaskHigh = 5;
constexpr std::uint16_t kMaskLow = 6;
constexpr std::uint16_t kGatewayHigh = 7;
constexpr std::uint16_t kGatewayLow = 8;
constexpr std::uint16_t kFirmwareRevision = 9;
constexpr std::uint16_t kCompatibleIndex = 10;
constexpr std::uint16_t kCompatibleData = 11;
constexpr std::uint16_t kBoardId = 20;
constexpr std::uint16_t kMacHigh = 26;
constexpr std::uint16_t kMacMiddle = 27;
constexpr std::uint16_t kMacLow = 28;
}  // namespace reg

class RegisterFile {
  public:
    static constexpr std::size_t kRegisterCount = 0x8000;

    explicit RegisterFile(const InstrumentIdentity& identity);

    // The write flag (bit 15) of the word is ignored; the other 15 bits select the register.
    std::uint16_t read(std::uint16_t word);

    // What a write did beyond storing a value.
    enum class WriteEffect { Stored, CompatibleOctet, Apply };
    struct WriteOutcome {
        WriteEffect effect;
        std::uint16_t compatibleIndex;  // the index register's value at the time of the write
    };
    WriteOutcome write(std::uint16_t word, std::uint16_t value);

    // Plain storage of register index (0..0x7FFF), as a state file sets it: no side effects.
    void store(std::size_t index, std::uint16_t value);
    // A copy of every register, as a state file records them.
    std::array<std::uint16_t, kRegisterCount> snapshot();

  private:
    static std::size_t indexOf(std::uint16_t word) { return word & 0x7FFF; }

    // Byte position, within the 32-bit address held in registers 3/4, of the octet that the
    // compatible-mode index selects; -1 when the index selects none.
    int compatibleBytePosition() const;
    std::uint16_t& ipHalfHolding(int position);
    static int shiftOf(int position) { return 8 * (position % 2); }

    std::mutex mutex_;
    std::array<std::uint16_t, kRegisterCount> registers_{};
};

}  // namespace qvsim
