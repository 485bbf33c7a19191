// Finding a USB instrument by the MAC address it reports (usb:mac=). The library lists USB
// positions and types only, and positions follow the order instruments were plugged in, so the
// MAC of each listed position is read by opening it (which claims its interface: a position that
// another program holds cannot be read, and is reported as such), reading the MAC and closing it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument_session.h"
#include <qvconnector.h>
#include "target_address.h"

namespace qvctl {

// What one listed position answered when asked its MAC.
struct UsbMacReading {
    std::uint32_t position = 0;
    std::int32_t type = 0;
    std::optional<std::uint64_t> mac;  // nullopt: not read
    std::optional<Reason> failure;     // why not: its open or its read failed

    // The open failed because another program (or instance) holds the instrument.
    bool inUse() const;
    // "usb:1 02:51:56:00:00:02", "usb:2 in use", "usb:3 not read (no reply within 100 ms)".
    std::string summary() const;
};

// Opens one position, reads its MAC and closes it again.
UsbMacReading readUsbMac(std::uint32_t position, std::int32_t type, RunContext& context);

// The same for every listed position, in position order.
std::vector<UsbMacReading> readUsbMacs(const UsbListing& listing, RunContext& context);

// Sets the target's position and type to those of the one reading that carries its MAC. Throws
// OperationError (kind usb) when none or several do, naming what every position answered.
void matchUsbMac(Target* target, const std::vector<UsbMacReading>& readings);

// For one command: reads every listed position, then matches (target->usbMac set).
void findUsbMac(Target* target, RunContext& context);

// For a program that stays running (qvctl serve): the MACs read at each position, kept while the
// listing stays as it was when they were read. Positions are read again when the listing
// changes, after forget(), and (those alone) when a MAC is asked for that no position read
// carries while some could not be read. Safe to use from several threads; one search at a time.
class UsbMacMap {
  public:
    // As findUsbMac, from the map where it holds.
    void find(Target* target, RunContext& context);
    // Drops what was read, as when an open found another MAC than the map said.
    void forget();

  private:
    std::mutex mutex_;
    std::optional<UsbListing> listing_;  // the listing the readings were made in
    std::vector<UsbMacReading> readings_;
};

}  // namespace qvctl
