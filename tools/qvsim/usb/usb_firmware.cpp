/*
 * Decodes a command report and acts it out on a register file. RegisterFirmware::answer sorts the
 * report with kindOf, then reads or stores registers and builds a reply of fixed size, or none.
 * UsbInstrument calls kindOf too, for its log and the expected reply size. The register file is
 * held by reference and must outlive the firmware; a network write is the only report that stores
 * into it.
 */
#include "usb_firmware.h"

#include <cstddef>

namespace qvsim::usb {
namespace {

constexpr std::uint8_t kNetworkFamily = 0xF9;
constexpr std::uint8_t kQueryFamily = 0xFA;
// UsbInstrument's replySizeOf repeats the three reply sizes for the fault plan, so both places
// must change together.
constexpr std::size_t kNetworkReplySize = 6;
constexpr std::size_t kQueryReplySize = 20;
constexpr std::size_t kBootLoaderReplySize = 6;
constexpr std::uint16_t kLargestDecimalBoardId = 25599;  // 255 hundreds and 99

// Bytes past the end read as zero, so a short report is treated as if padded: F9 01 alone is a
// network read of selector 0.
std::uint8_t byteAt(const Bytes& report, std::size_t index) {
    return index < report.size() ? report[index] : 0;
}

// The register pair (high, low) that a network selector names, or -1.
int highRegisterOf(std::uint8_t selector) {
    switch (selector) {
        case 0:
            return reg::kIpHigh;
        case 1:
            return reg::kMaskHigh;
        case 2:
            return reg::kGatewayHigh;
        default:
            return -1;
    }
}

// The reply must already hold that many bytes; nothing here makes it grow.
void putLittle(Bytes& reply, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) reply[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

ReportKind kindOf(const Bytes& report) {
    if (report.empty()) return ReportKind::Unknown;
    if (report[0] == kNetworkFamily && byteAt(report, 2) == 0) {
        if (byteAt(report, 1) == 0x01) return ReportKind::NetworkRead;
        if (byteAt(report, 1) == 0x00) return ReportKind::NetworkWrite;
    }
    if (report[0] == kQueryFamily) {
        // Byte 2 keeps the two kinds apart: 4 here, 0 for a query.
        if (byteAt(report, 1) == 0x00 && byteAt(report, 2) == 0x04 && byteAt(report, 3) == 0x02) {
            return ReportKind::BootLoader;
        }
        if (byteAt(report, 2) == 0) return ReportKind::Query;
    }
    return ReportKind::Unknown;
}

const char* nameOf(ReportKind kind) {
    switch (kind) {
        case ReportKind::NetworkRead:
            return "network-read";
        case ReportKind::NetworkWrite:
            return "network-write";
        case ReportKind::Query:
            return "query";
        case ReportKind::BootLoader:
            return "boot-loader";
        case ReportKind::Unknown:
            break;
    }
    return "unknown";
}

std::optional<Bytes> RegisterFirmware::answer(const Bytes& report) {
    const std::uint8_t selector = byteAt(report, 3);
    switch (kindOf(report)) {
        case ReportKind::NetworkRead: {
            // Starts as zeros, so an unknown selector earns six zero bytes and an address leaves
            // the last two at zero.
            Bytes reply(kNetworkReplySize, 0);
            const int high = highRegisterOf(selector);
            if (high >= 0) {
                // Registers holding 0x0A01 and 0x0203 combine to 0x0A010203, which goes out as 03
                // 02 01 0A.
                const std::uint32_t value =
                    static_cast<std::uint32_t>(registers_.read(static_cast<std::uint16_t>(high)))
                        << 16 |
                    registers_.read(static_cast<std::uint16_t>(high + 1));
                putLittle(reply, value, 4);
            } else if (selector == 3) {
                const std::uint64_t mac =
                    static_cast<std::uint64_t>(registers_.read(reg::kMacHigh)) << 32 |
                    static_cast<std::uint64_t>(registers_.read(reg::kMacMiddle)) << 16 |
                    registers_.read(reg::kMacLow);
                putLittle(reply, mac, 6);
            }
            return reply;
        }
        case ReportKind::NetworkWrite: {
            // Selector 3, the MAC, names no pair here, so a write to it stores nothing.
            const int high = highRegisterOf(selector);
            if (high >= 0) {
                // The reverse of the read. The last byte is made unsigned before the shift by 24,
                // which could otherwise reach the sign bit of an int.
                const std::uint32_t value = static_cast<std::uint32_t>(
                    byteAt(report, 4) | byteAt(report, 5) << 8 | byteAt(report, 6) << 16 |
                    static_cast<std::uint32_t>(byteAt(report, 7)) << 24);
                registers_.store(static_cast<std::size_t>(high),
                                 static_cast<std::uint16_t>(value >> 16));
                registers_.store(static_cast<std::size_t>(high + 1),
                                 static_cast<std::uint16_t>(value));
            }
            return std::nullopt;
        }
        case ReportKind::Query: {
            Bytes reply(kQueryReplySize, 0);
            const std::uint8_t first = byteAt(report, 1);
            if (first == 1 && selector == 9) {
                const std::uint16_t id = registers_.read(reg::kBoardId);
                // 1234 goes out as 12 and 34, and 25599 as 255 and 99. For 25600 the hundreds
                // would be 256, too many for one byte, so its raw bytes 0x64 0x00 go out.
                const bool decimal = id <= kLargestDecimalBoardId;
                reply[0] = static_cast<std::uint8_t>(decimal ? id / 100 : id >> 8);
                reply[1] = static_cast<std::uint8_t>(decimal ? id % 100 : id & 0xFF);
            } else if (first == 1 && selector == 0) {
                const std::uint16_t revision = registers_.read(reg::kFirmwareRevision);
                reply[0] = static_cast<std::uint8_t>(revision >> 8);
                reply[1] = static_cast<std::uint8_t>(revision);
            } else {
                // Low byte first, unlike the revision above: for selector 3, register 3 fills
                // bytes 0 and 1, and register 12 fills bytes 18 and 19.
                for (std::size_t i = 0; i < kQueryReplySize / 2; ++i) {
                    const std::uint16_t value =
                        registers_.read(static_cast<std::uint16_t>(selector + i));
                    reply[2 * i] = static_cast<std::uint8_t>(value);
                    reply[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
                }
            }
            return reply;
        }
        case ReportKind::BootLoader: {
            Bytes reply(kBootLoaderReplySize, 0);
            // The last two bytes stay zero.
            for (std::size_t i = 0; i < 4; ++i) reply[i] = byteAt(report, i);
            return reply;
        }
        case ReportKind::Unknown:
            break;
    }
    return std::nullopt;
}

}  // namespace qvsim::usb
