#include "instrument_finder.h"

#include <algorithm>
#include <map>

#include "address_probe.h"
#include "progress.h"
#include "value_text.h"

namespace qvctl {
namespace {

// MAC reads on one address, each over a connection of its own: instruments that share an
// address take connections by turns (or by chance), so a second one shows in a few reads.
constexpr int kMacReadsPerAddress = 4;

// An open that another program's hold on the instrument refused (the kind usb:mac= reads too).
bool inUse(const Failure& failure) { return failure.reason.kind == "in-use"; }

// Opens the target and reads its MAC and settings.
Sighting identify(const Target& target, RunContext& context) {
    Sighting sighting;
    sighting.target = target;
    try {
        InstrumentSession session(target, context);
        std::optional<Failure> failure;
        sighting.mac = session.read<std::uint64_t>("reading the MAC address",
                                                   qvconnector_MACAddrReader, &failure);
        if (sighting.mac) {
            sighting.address =
                session.read<std::uint32_t>("reading the address", qvconnector_ipReader, &failure);
            sighting.netmask = session.read<std::uint32_t>("reading the netmask",
                                                           qvconnector_maskReader, &failure);
            sighting.gateway = session.read<std::uint32_t>("reading the gateway",
                                                           qvconnector_gatewayReader, &failure);
        }
        if (failure && !sighting.mac) {
            sighting.state = Sighting::State::Unreadable;
            sighting.failure = failure;
        } else if (failure) {
            // The MAC is known, so it can be matched; what was not read is reported by the plan.
            sighting.failure = failure;
        }
    } catch (const OperationError& error) {
        sighting.state =
            inUse(error.failure) ? Sighting::State::InUse : Sighting::State::Unreadable;
        sighting.failure = error.failure;
    }
    return sighting;
}

// The MAC read on a fresh connection to the address, or nullopt.
std::optional<std::uint64_t> macOnNewConnection(const Target& target, RunContext& context) {
    try {
        InstrumentSession session(target, context);
        std::optional<Failure> failure;
        return session.read<std::uint64_t>("reading the MAC address", qvconnector_MACAddrReader,
                                           &failure);
    } catch (const OperationError&) {
        return std::nullopt;
    }
}

void findOnEthernet(const FindRequest& request, RunContext& context,
                    std::vector<Sighting>* sightings) {
    std::size_t settled = 0;
    std::vector<AddressOutcome> outcomes;
    {
        Progress progress(context.progress, [&](double) {
            return "trying " + std::to_string(settled) + "/" +
                   std::to_string(request.addresses.size()) + " addresses";
        });
        ProbePlan plan;
        plan.addresses = request.addresses;
        plan.timeoutMs = request.portTimeoutMs;
        outcomes = probeAddresses(plan, [&](std::size_t done, std::size_t) { settled = done; });
    }
    for (const AddressOutcome& outcome : outcomes) {
        Target target;
        target.ip = outcome.ip;
        target.text = formatDotted(outcome.ip);
        if (!outcome.responds()) {
            const bool refused = outcome.frame.state == ConnectState::Refused &&
                                 outcome.command.state == ConnectState::Refused;
            if (refused && request.watched.count(outcome.ip)) {
                Sighting sighting;
                sighting.state = Sighting::State::Refusing;
                sighting.target = target;
                sightings->push_back(sighting);
            }
            continue;
        }
        Progress progress(context.progress,
                          [&](double) { return "reading the instrument at " + target.text; });
        Sighting sighting = identify(target, context);
        if (sighting.mac) {
            sighting.macs.insert(*sighting.mac);
            for (int read = 1; read < kMacReadsPerAddress; ++read) {
                if (const auto mac = macOnNewConnection(target, context))
                    sighting.macs.insert(*mac);
            }
            if (sighting.macs.size() > 1) sighting.state = Sighting::State::Ambiguous;
        }
        sightings->push_back(sighting);
    }
}

void findOnUsb(RunContext& context, std::vector<Sighting>* sightings) {
    const UsbListing slots = listUsbPositions();
    for (std::uint32_t position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
        if (slots[position] == 0) continue;
        const Target target = usbTargetAt(position, slots[position]);
        Progress progress(context.progress,
                          [&](double) { return "reading the instrument at " + target.text; });
        sightings->push_back(identify(target, context));
    }
}

// An address that two instruments of the USB listing hold, or that one holds while another MAC
// answers there, is ambiguous whatever the reads over Ethernet showed.
void crossCheck(std::vector<Sighting>* sightings) {
    std::map<std::uint32_t, std::set<std::uint64_t>> usbHolders;
    for (const Sighting& sighting : *sightings) {
        if (sighting.target.usb && sighting.mac && sighting.address) {
            usbHolders[*sighting.address].insert(*sighting.mac);
        }
    }
    for (Sighting& sighting : *sightings) {
        if (sighting.target.usb || sighting.macs.empty()) continue;
        const auto holders = usbHolders.find(sighting.target.ip);
        if (holders == usbHolders.end()) continue;
        std::set<std::uint64_t> all = sighting.macs;
        all.insert(holders->second.begin(), holders->second.end());
        if (all.size() > 1) {
            sighting.macs = all;
            sighting.state = Sighting::State::Ambiguous;
        }
    }
}

// The compatible-mode address of each instrument that answers alone on its address, read on a
// connection of its own once nothing is ambiguous there: its reader writes the index register.
void readCompatibleAddresses(const FindRequest& request, RunContext& context,
                             std::vector<Sighting>* sightings) {
    if (!request.readCompatible) return;
    for (Sighting& sighting : *sightings) {
        if (sighting.target.usb || sighting.state != Sighting::State::Identified || !sighting.mac ||
            !request.readCompatible(*sighting.mac)) {
            continue;
        }
        try {
            InstrumentSession session(sighting.target, context);
            std::optional<Failure> failure;
            const auto mac = session.read<std::uint64_t>("reading the MAC address",
                                                         qvconnector_MACAddrReader, &failure);
            if (!mac || *mac != *sighting.mac) continue;
            const auto value =
                session.read<std::uint32_t>("reading the compatible-mode address",
                                            qvconnector_compatibleModeIpReader, &failure);
            // Its byte order reversed back: first octet high, as the inventory writes it.
            if (value) sighting.compatibleAddress = toCompatibleForm(*value);
        } catch (const OperationError&) {
        }
    }
}

}  // namespace

std::vector<Sighting> findInstruments(const FindRequest& request, RunContext& context) {
    std::vector<Sighting> sightings;
    if (!request.addresses.empty()) findOnEthernet(request, context, &sightings);
    if (request.usb) findOnUsb(context, &sightings);
    crossCheck(&sightings);
    readCompatibleAddresses(request, context, &sightings);
    return sightings;
}

}  // namespace qvctl
