// Finding instruments for apply and inventory: a port check of many addresses, then each one
// that accepts opened through the library for its MAC and settings (and the MAC read again on
// further connections, since two instruments on one address answer connections by turns), and
// the USB listing with each instrument's MAC and settings. Nothing is written, except that
// reading a compatible-mode address, where asked for, writes its index register.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instrument_session.h"

namespace qvctl {

struct Sighting {
    enum class State {
        Identified,  // its MAC and settings were read
        InUse,       // USB: another program has it open
        Unreadable,  // it accepted, but could not be opened or read (failure says why)
        Refusing,    // Ethernet: something there refused both ports (only for watched addresses)
        Ambiguous,   // Ethernet: more than one instrument answers on this address
    };
    State state = State::Identified;
    Target target;                     // where it was seen: an address, or usb:N
    std::optional<std::uint64_t> mac;  // Identified
    std::set<std::uint64_t> macs;      // Ambiguous: every MAC seen on the address
    std::optional<std::uint32_t> address, netmask, gateway, compatibleAddress;
    std::optional<Failure> failure;  // InUse, Unreadable: why
};

struct FindRequest {
    std::vector<std::uint32_t> addresses;  // to try over Ethernet
    std::set<std::uint32_t> watched;       // addresses where a refusing host is reported too
    bool usb = false;
    int portTimeoutMs = 500;  // per address, for the port check
    // Whether to read the compatible-mode address of the instrument with this MAC (over
    // Ethernet alone: it has no USB form).
    std::function<bool(std::uint64_t)> readCompatible;
};

// Ethernet sightings in address order, then USB ones by position. An Ethernet address on which
// the repeated MAC reads disagree, or which two instruments of the USB listing hold (or one
// holds while another MAC answers there), is Ambiguous.
std::vector<Sighting> findInstruments(const FindRequest& request, RunContext& context);

}  // namespace qvctl
