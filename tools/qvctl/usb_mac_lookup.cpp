#include "usb_mac_lookup.h"

#include <algorithm>

#include "value_text.h"

namespace qvctl {
namespace {

// The kind of a USB open refused because the interface is claimed elsewhere.
constexpr char kInUseKind[] = "in-use";

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

[[noreturn]] void notFound(const Target& target, const std::string& reason) {
    throw OperationError{
        Failure{"finding " + target.text + " failed: " + reason, Reason{reason, "usb"}}};
}

}  // namespace

bool UsbMacReading::inUse() const { return failure && failure->kind == kInUseKind; }

std::string UsbMacReading::summary() const {
    const std::string where = "usb:" + std::to_string(position);
    if (mac) return where + " " + formatMac(*mac);
    if (inUse()) return where + " in use";
    return where + " not read (" + (failure ? failure->text : std::string("no reason")) + ")";
}

UsbMacReading readUsbMac(std::uint32_t position, std::int32_t type, RunContext& context) {
    UsbMacReading reading;
    reading.position = position;
    reading.type = type;
    try {
        InstrumentSession session(usbTargetAt(position, type), context);
        std::optional<Failure> failed;
        reading.mac = session.read("reading the MAC address", qvconnector_MACAddrReader, &failed);
        if (failed) reading.failure = failed->reason;
    } catch (const OperationError& error) {
        reading.failure = error.failure.reason;
    }
    return reading;
}

std::vector<UsbMacReading> readUsbMacs(const UsbListing& listing, RunContext& context) {
    std::vector<UsbMacReading> readings;
    for (std::uint32_t position = 0; position < listing.size(); ++position) {
        if (listing[position] != 0)
            readings.push_back(readUsbMac(position, listing[position], context));
    }
    return readings;
}

void matchUsbMac(Target* target, const std::vector<UsbMacReading>& readings) {
    const std::uint64_t mac = *target->usbMac;
    std::vector<const UsbMacReading*> matches;
    for (const UsbMacReading& reading : readings) {
        if (reading.mac == mac) matches.push_back(&reading);
    }
    if (matches.size() == 1) {
        target->usbPosition = matches[0]->position;
        target->usbType = matches[0]->type;
        target->usbMacFound = true;
        return;
    }
    if (readings.empty()) notFound(*target, "no USB instrument is listed (see qvctl usb list)");
    if (matches.empty()) {
        std::vector<std::string> read;
        for (const UsbMacReading& reading : readings) read.push_back(reading.summary());
        notFound(*target, "no USB instrument reports MAC " + formatMac(mac) + " (" +
                              joined(read, ", ") + ")");
    }
    std::vector<std::string> positions;
    for (const UsbMacReading* match : matches) {
        positions.push_back("usb:" + std::to_string(match->position));
    }
    notFound(*target, std::to_string(matches.size()) + " USB instruments report MAC " +
                          formatMac(mac) + " (" + joined(positions, ", ") +
                          "): name one by its position");
}

void findUsbMac(Target* target, RunContext& context) {
    matchUsbMac(target, readUsbMacs(listUsbPositions(), context));
}

void UsbMacMap::find(Target* target, RunContext& context) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const UsbListing listing = listUsbPositions();
    if (!listing_ || *listing_ != listing) {
        readings_ = readUsbMacs(listing, context);
        listing_ = listing;
    } else {
        const bool known =
            std::any_of(readings_.begin(), readings_.end(),
                        [&](const UsbMacReading& r) { return r.mac == target->usbMac; });
        if (!known) {
            for (UsbMacReading& reading : readings_) {
                if (!reading.mac) reading = readUsbMac(reading.position, reading.type, context);
            }
        }
    }
    matchUsbMac(target, readings_);
}

void UsbMacMap::forget() {
    const std::lock_guard<std::mutex> lock(mutex_);
    listing_.reset();
    readings_.clear();
}

}  // namespace qvctl
