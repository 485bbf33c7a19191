// The instrument's firmware as its USB command reports see it: what each report does to the
// registers and which reply it earns. It knows nothing of endpoints, timing or faults.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "register_file.h"

namespace qvsim::usb {

using Bytes = std::vector<std::uint8_t>;

// What answers the reports: the register model below, or (in a test) a script of replies.
class UsbFirmware {
  public:
    virtual ~UsbFirmware() = default;
    // The reply that a report earns, or none (a network write, a report of no known kind).
    virtual std::optional<Bytes> answer(const Bytes& report) = 0;
};

// What a report is, told by its first bytes.
enum class ReportKind { NetworkRead, NetworkWrite, Query, BootLoader, Unknown };
ReportKind kindOf(const Bytes& report);
const char* nameOf(ReportKind kind);

// The firmware over a register file, the same one qvsim serves over TCP:
//   network read (F9 01 00 S)  6 bytes: the address, netmask or gateway of registers 3-8, or the
//                              MAC of registers 26-28, least significant byte first
//   network write (F9 00 00 S V V V V)  stores the value in registers 3-8; no reply
//   query 1/9                  the board id of register 20 in two decimal halves (id / 100,
//                              id % 100), so that the library's conversion gives the value the
//                              Ethernet path gives; an id above 25599 is sent as its two bytes
//   query 1/0                  the firmware revision of register 9, high byte then low byte
//   query R/A (other)          ten registers of page 0 from register A, least significant first
//   boot loader (FA 00 04 02)  6 bytes echoing the report's first four; nothing else happens
class RegisterFirmware : public UsbFirmware {
  public:
    explicit RegisterFirmware(RegisterFile& registers) : registers_(registers) {}
    std::optional<Bytes> answer(const Bytes& report) override;

  private:
    RegisterFile& registers_;
};

}  // namespace qvsim::usb
