// The command reports that carry every USB operation. Family 0xF9 reads and writes the network
// settings, family 0xFA asks the instrument for other values and starts its boot loader. A
// report is 64 bytes, zero except for the bytes its builder sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Byte 3 of the network-setting reports.
enum class NetworkSelector : std::uint8_t { Ip = 0, Mask = 1, Gateway = 2, Mac = 3 };

constexpr std::size_t kReportSize = 64;
constexpr std::size_t kNetworkWriteSize = 8;  // a network write sends bytes 0 to 7 only

// Reply bytes asked for by each exchange.
constexpr std::size_t kNetworkReplySize = 6;
constexpr std::size_t kQueryReplySize = 20;
constexpr std::size_t kBootLoaderReplySize = 6;

struct UsbReport {
    std::uint8_t bytes[kReportSize] = {};
    std::uint32_t length = kReportSize;  // bytes written to the pipe
};

constexpr std::uint8_t kNetworkFamily = 0xF9;
constexpr std::uint8_t kQueryFamily = 0xFA;

inline UsbReport networkReadReport(NetworkSelector selector) {
    UsbReport report;
    report.bytes[0] = kNetworkFamily;
    report.bytes[1] = 0x01;
    report.bytes[3] = static_cast<std::uint8_t>(selector);
    return report;
}

// The value travels whole, least significant byte first.
inline UsbReport networkWriteReport(NetworkSelector selector, std::uint32_t value) {
    UsbReport report;
    report.bytes[0] = kNetworkFamily;
    report.bytes[3] = static_cast<std::uint8_t>(selector);
    for (int i = 0; i < 4; ++i) report.bytes[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    report.length = kNetworkWriteSize;
    return report;
}

inline UsbReport queryReport(std::uint8_t first, std::uint8_t second) {
    UsbReport report;
    report.bytes[0] = kQueryFamily;
    report.bytes[1] = first;
    report.bytes[3] = second;
    return report;
}

inline UsbReport bootLoaderReport() {
    UsbReport report;
    report.bytes[0] = kQueryFamily;
    report.bytes[2] = 0x04;
    report.bytes[3] = 0x02;
    return report;
}

}  // namespace qv
