#include "register_file.h"

namespace qvsim {
namespace {

// Closing indexes that an address change through the index/data pair ends with; each is
// followed by 0xFF written to the data register.
constexpr std::uint16_t kApplyIndexA = 5;
constexpr std::uint16_t kApplyIndexB = 10;
constexpr std::uint16_t kApplyValue = 0xFF;

}  // namespace

RegisterFile::RegisterFile(const InstrumentIdentity& id) {
    auto setPair = [this](std::uint16_t high, std::uint32_t value) {
        registers_[high] = static_cast<std::uint16_t>(value >> 16);
        registers_[high + 1] = static_cast<std::uint16_t>(value);
    };
    setPair(reg::kIpHigh, id.ip);
    setPair(reg::kMaskHigh, id.mask);
    setPair(reg::kGatewayHigh, id.gateway);
    registers_[reg::kFirmwareRevision] = id.firmwareRevision;
    registers_[reg::kBoardId] = id.boardId;
    registers_[reg::kMacHigh] = static_cast<std::uint16_t>(id.mac >> 32);
    registers_[reg::kMacMiddle] = static_cast<std::uint16_t>(id.mac >> 16);
    registers_[reg::kMacLow] = static_cast<std::uint16_t>(id.mac);
}

// The index/data pair presents the address with its first dotted octet in the low byte, the
// reverse of registers 3/4: index k (1..4) selects byte 4-k of the value held there.
int RegisterFile::compatibleBytePosition() const {
    const std::uint16_t index = registers_[reg::kCompatibleIndex];
    if (index < 1 || index > 4) return -1;
    return 4 - index;
}

// Bytes 2 and 3 of the address live in the high register (3), bytes 0 and 1 in the low one (4).
std::uint16_t& RegisterFile::ipHalfHolding(int position) {
    return registers_[position >= 2 ? reg::kIpHigh : reg::kIpLow];
}

std::uint16_t RegisterFile::read(std::uint16_t word) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = indexOf(word);
    if (index == reg::kCompatibleData) {
        const int position = compatibleBytePosition();
        if (position >= 0) {
            return static_cast<std::uint16_t>((ipHalfHolding(position) >> shiftOf(position)) &
                                              0xFF);
        }
    }
    return registers_[index];
}

RegisterFile::WriteOutcome RegisterFile::write(std::uint16_t word, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = indexOf(word);
    const std::uint16_t selector = registers_[reg::kCompatibleIndex];
    if (index == reg::kCompatibleData) {
        const int position = compatibleBytePosition();
        if (position >= 0) {
            std::uint16_t& half = ipHalfHolding(position);
            const int shift = shiftOf(position);
            half =
                static_cast<std::uint16_t>((half & ~(0xFF << shift)) | ((value & 0xFF) << shift));
            return {WriteEffect::CompatibleOctet, selector};
        }
        // The closing pairs only confirm the change; the address itself is already in place.
        if ((selector == kApplyIndexA || selector == kApplyIndexB) && value == kApplyValue) {
            return {WriteEffect::Apply, selector};
        }
    }
    registers_[index] = value;
    return {WriteEffect::Stored, selector};
}

void RegisterFile::store(std::size_t index, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[index & 0x7FFF] = value;
}

std::array<std::uint16_t, RegisterFile::kRegisterCount> RegisterFile::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_;
}

}  // namespace qvsim
