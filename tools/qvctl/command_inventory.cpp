// qvctl inventory NETWORKS... [--usb] [--compat] [--csv]: what is found, written as an inventory
// on standard output, for qvctl apply to read back once edited. The compatible-mode address is
// read only with --compat, since reading it writes the instrument's index register.
#include <cstdio>
#include <map>
#include <set>

#include "address_probe.h"
#include "commands.h"
#include "instrument_finder.h"
#include "inventory.h"
#include "json_output.h"
#include "output.h"
#include "value_text.h"

namespace qvctl {

// Trouble with single instruments goes to standard error and the exit code stays kExitOk, so
// standard output carries the inventory text alone, even when nothing was found.
int runInventory(const CommandLine& line, RunContext& context) {
    FindRequest request;
    // A set, so that an address covered by two overlapping networks is probed once; it also puts
    // the addresses in rising order.
    std::set<std::uint32_t> addresses;
    for (const std::string& network : line.networks) {
        std::string why;
        // The command line has already refused networks that parseCidr cannot read, so the empty
        // fallback merely adds no addresses.
        for (std::uint32_t address :
             parseCidr(network, &why).value_or(std::vector<std::uint32_t>{})) {
            addresses.insert(address);
        }
    }
    request.addresses.assign(addresses.begin(), addresses.end());
    request.usb = line.usbToo;
    request.portTimeoutMs = line.timeoutMs.value_or(kScanTimeoutMs);
    const bool compatible = line.compatible;
    request.readCompatible = [compatible](std::uint64_t) { return compatible; };
    const std::vector<Sighting> sightings = findInstruments(request, context);

    Inventory inventory;
    inventory.networks = line.networks;
    inventory.usb = line.usbToo;
    std::map<std::uint64_t, std::size_t> listed;  // MAC to its entry
    std::map<std::uint32_t, std::vector<std::uint64_t>> byAddress;
    for (const Sighting& sighting : sightings) {
        // Several MACs behind one address cannot become one entry, so they are reported and left
        // out of the inventory.
        if (sighting.state == Sighting::State::Ambiguous) {
            std::string macs;
            for (std::uint64_t mac : sighting.macs)
                macs += (macs.empty() ? "" : ", ") + formatMac(mac);
            std::fprintf(stderr, "qvctl: several instruments answer on %s (%s)%s\n",
                         sighting.target.text.c_str(), macs.c_str(),
                         line.usbToo ? "" : "; --usb tells them apart");
            continue;
        }
        // An entry needs both a MAC and an address; a sighting that lacks them and carries no
        // failure is passed over silently.
        if (sighting.state != Sighting::State::Identified || !sighting.mac || !sighting.address) {
            if (sighting.failure) {
                std::fprintf(stderr, "qvctl: %s not listed: %s\n", sighting.target.text.c_str(),
                             sighting.failure->message.c_str());
            }
            continue;
        }
        InventoryEntry entry;
        entry.mac = *sighting.mac;
        entry.address = *sighting.address;
        entry.netmask = sighting.netmask;
        entry.gateway = sighting.gateway;
        entry.compatibleAddress = sighting.compatibleAddress;
        const auto known = listed.find(entry.mac);
        if (known != listed.end()) {
            // Seen on USB and on Ethernet: the Ethernet reading has the compatible-mode address.
            InventoryEntry& earlier = inventory.instruments[known->second];
            if (!earlier.compatibleAddress) earlier.compatibleAddress = entry.compatibleAddress;
            continue;
        }
        // Taken before push_back, the size is the index the new entry is about to get. An index
        // stays valid when the vector grows, where a pointer might not.
        listed[entry.mac] = inventory.instruments.size();
        // Filled only past the duplicate check, so an instrument seen twice does not count as two
        // holders of its address.
        byAddress[entry.address].push_back(entry.mac);
        inventory.instruments.push_back(entry);
    }
    for (const auto& [address, macs] : byAddress) {
        if (macs.size() < 2) continue;
        std::fprintf(stderr,
                     "qvctl: %zu instruments hold %s: give each its own address before "
                     "qvctl apply\n",
                     macs.size(), formatDotted(address).c_str());
    }
    // --json wins over --csv when both are given. The temporary strings live until fputs returns,
    // so their c_str pointers hold for the call.
    std::fputs(line.csv && !line.json ? inventoryCsvText(inventory).c_str()
                                      : inventoryJsonText(inventory).c_str(),
               out());
    std::fflush(out());
    return kExitOk;
}

}  // namespace qvctl
