// qvctl usb list: the instrument type at each USB position, and with --mac the MAC each one
// reports.
//
// The public interface reports types only, so the plain list shows positions and types and opens
// nothing; the device instance identifiers that the types were matched from stay inside the
// library. --mac opens each position in turn to read its MAC (usb_mac_lookup.h).
#include <cstdio>

#include "commands.h"
#include "json_output.h"
#include "output.h"
#include "usb_mac_lookup.h"
#include "value_text.h"

namespace qvctl {
namespace {

// The MAC column: the MAC, "in use", or "not read: REASON".
std::string macText(const UsbMacReading& reading) {
    if (reading.mac) return formatMac(*reading.mac);
    if (reading.inUse()) return "in use";
    return "not read: " + (reading.failure ? reading.failure->text : std::string());
}

Json readingJson(const UsbMacReading& reading) {
    Json entry = {{"position", reading.position}, {"type", reading.type}};
    entry["mac"] = reading.mac ? Json(formatMac(*reading.mac)) : Json(nullptr);
    entry["inUse"] = reading.inUse();
    if (reading.failure) {
        entry["reason"] = reading.failure->text;
        entry["kind"] = reading.failure->kind;
    }
    return entry;
}

}  // namespace

int runUsbList(const CommandLine& line, RunContext& context) {
    const UsbListing slots = listUsbPositions();
    std::vector<UsbMacReading> readings;
    if (line.usbMacs) {
        readings = readUsbMacs(slots, context);
    } else {
        for (std::uint32_t position = 0; position < slots.size(); ++position) {
            if (slots[position] != 0) readings.push_back({position, slots[position], {}, {}});
        }
    }
    if (line.json) {
        Json list = Json::array();
        for (const UsbMacReading& reading : readings) {
            list.push_back(line.usbMacs
                               ? readingJson(reading)
                               : Json{{"position", reading.position}, {"type", reading.type}});
        }
        printJson(list);
        return kExitOk;
    }
    if (readings.empty()) {
        std::fprintf(out(), "no USB instruments found\n");
        return kExitOk;
    }
    if (line.usbMacs) {
        std::fprintf(out(), "%-10s %-6s %s\n", "POSITION", "TYPE", "MAC");
    } else {
        std::fprintf(out(), "%-10s %s\n", "POSITION", "TYPE");
    }
    for (const UsbMacReading& reading : readings) {
        if (line.usbMacs) {
            std::fprintf(out(), "%-10u %-6d %s\n", reading.position, reading.type,
                         macText(reading).c_str());
        } else {
            std::fprintf(out(), "%-10u %d\n", reading.position, reading.type);
        }
    }
    return kExitOk;
}

}  // namespace qvctl
