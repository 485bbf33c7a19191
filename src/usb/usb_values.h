// The instrument's values as USB reports carry them: which report asks for each, and how many
// reply bytes make each value. A reply too short for its value fails the read.
#pragma once

#include <cstdint>

#include "usb/usb_layer.h"
#include "usb/usb_report.h"

namespace qv {

// A 32-bit setting from the first four reply bytes, least significant first. The value is
// stored whatever the outcome.
bool usbReadSetting(USBLayer& usb, NetworkSelector selector, std::uint32_t* value);

// The MAC address from the first six reply bytes, least significant first; stored likewise.
bool usbReadMac(USBLayer& usb, std::uint64_t* mac);

// Identity values from the first two reply bytes; the caller's word is left as it was unless
// both arrived.
bool usbReadBoardId(USBLayer& usb, std::uint16_t* boardId);
bool usbReadFirmwareRevision(USBLayer& usb, std::uint16_t* revision);

// The raw query of a register access: only the direction and the register's low byte travel,
// and the whole 20-byte reply goes into the caller's area. A reply of fewer bytes fails, since
// the area would otherwise hold bytes of an earlier call as if the instrument had sent them.
bool usbQueryRegister(USBLayer& usb, std::int32_t rw, std::int32_t address, std::uint8_t* area);

// Starts the instrument's boot loader; its reply is read and not used.
bool usbEnterBootLoader(USBLayer& usb);

}  // namespace qv
