// The descriptors of the emulated devices as a host's enumeration reads them: a configuration
// whose lengths and counts agree with the descriptors it holds, with the endpoints asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "usb_descriptors.h"

namespace {

using qvsim::usb::Bytes;
using qvsim::usb::DeviceIdentity;
using qvsim::usb::EndpointSetup;

// One endpoint descriptor reduced to the fields the tests compare; the equality operator lets
// EXPECT_EQ compare whole vectors, order included.
struct Endpoint {
    // The top bit is the direction: 0x01 is endpoint 1 OUT, 0x81 is endpoint 1 IN.
    std::uint8_t address;
    std::uint8_t type;  // 2 bulk, 3 interrupt
    std::uint16_t maxPacket;
    std::uint8_t interval;
    bool operator==(const Endpoint& o) const {
        return address == o.address && type == o.type && maxPacket == o.maxPacket &&
               interval == o.interval;
    }
};

struct Parsed {
    std::uint16_t vendorId = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t interfaceClass = 0;
    std::vector<Endpoint> endpoints;
};

// Walks the configuration by each descriptor's length, as libusb does, checking that
// wTotalLength and bNumEndpoints tell the truth.
Parsed parse(const Bytes& d) {
    Parsed parsed;
    EXPECT_GE(d.size(), 18u + 9);
    // EXPECT_GE records a failure but does not stop, so this return keeps the fixed offsets below
    // within the 18-byte device descriptor and the 9-byte configuration header.
    if (d.size() < 18u + 9) return parsed;
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 0x01);
    // USB stores 16-bit fields low byte first: D8 04 reads as 0x04D8.
    parsed.vendorId = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    parsed.deviceClass = d[4];
    const std::size_t config = 18;
    EXPECT_EQ(d[config + 1], 0x02);
    // The total counts from the configuration descriptor's own first byte, so the 18 bytes before
    // it are added for the comparison.
    const std::size_t total = static_cast<std::size_t>(d[config + 2] | d[config + 3] << 8);
    EXPECT_EQ(config + total, d.size()) << "wTotalLength";
    std::size_t declared = 0;
    // A length of zero would never advance, so it ends the walk; at + 2 keeps the length and type
    // bytes readable.
    for (std::size_t at = config + 9; at + 2 <= d.size() && d[at] > 0; at += d[at]) {
        if (at + d[at] > d.size()) {
            ADD_FAILURE() << "descriptor at " << at << " runs past the end";
            break;
        }
        // Type 0x04 is an interface and 0x05 an endpoint; other types are stepped over. A second
        // interface would overwrite the declared count, so the check after the loop suits a
        // configuration with one interface.
        if (d[at + 1] == 0x04) {
            declared = d[at + 4];
            parsed.interfaceClass = d[at + 5];
        } else if (d[at + 1] == 0x05) {
            // The low two bits of the attributes byte are the transfer type.
            parsed.endpoints.push_back({d[at + 2], static_cast<std::uint8_t>(d[at + 3] & 3),
                                        static_cast<std::uint16_t>(d[at + 4] | d[at + 5] << 8),
                                        d[at + 6]});
        }
    }
    EXPECT_EQ(declared, parsed.endpoints.size()) << "bNumEndpoints";
    return parsed;
}

TEST(UsbDescriptors, EachLayoutDescribesItsEndpoints) {
    EndpointSetup bulk;
    EndpointSetup polled;
    polled.kind = EndpointSetup::Kind::Interrupt;
    polled.intervalMs = 8;
    polled.maxPacket = 32;
    DeviceIdentity plain;
    DeviceIdentity writeOnly;
    writeOnly.inEndpoint = false;
    DeviceIdentity interruptOut;
    interruptOut.outKind = EndpointSetup::Kind::Interrupt;
    DeviceIdentity foreign;
    foreign.vendorId = 0x046D;
    // The setup passed as in also shapes OUT: its packet size applies to both endpoints, while the
    // OUT type comes from outKind. In the polled IN row OUT therefore has 32-byte packets but
    // stays bulk with interval 0.
    const struct {
        const char* name;
        DeviceIdentity device;
        EndpointSetup in;
        std::uint16_t vendorId;
        std::vector<Endpoint> endpoints;
    } cases[] = {
        {"bulk pair", plain, bulk, 0x04D8, {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}}},
        {"polled IN", plain, polled, 0x04D8, {{0x01, 2, 32, 0}, {0x81, 3, 32, 8}}},
        {"OUT alone", writeOnly, bulk, 0x04D8, {{0x01, 2, 64, 0}}},
        {"OUT alone, interrupt",
         [&] {
             // Even with no IN endpoint, an interrupt OUT takes its 32 bytes and interval 8 from
             // the polled setup.
             DeviceIdentity d = interruptOut;
             d.inEndpoint = false;
             return d;
         }(),
         polled,
         0x04D8,
         {{0x01, 3, 32, 8}}},
        {"interrupt pair", interruptOut, polled, 0x04D8, {{0x01, 3, 32, 8}, {0x81, 3, 32, 8}}},
        {"other vendor", foreign, bulk, 0x046D, {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(qvsim::usb::deviceDescriptors(c.device, c.in));
        EXPECT_EQ(parsed.vendorId, c.vendorId);
        // 0xFF is the vendor-specific class, expected whatever the endpoints or vendor.
        EXPECT_EQ(parsed.interfaceClass, 0xFF);
        EXPECT_EQ(parsed.endpoints, c.endpoints);
    }
}

TEST(UsbDescriptors, AHubIsOfTheHubClassWithItsStatusEndpoint) {
    const Parsed parsed = parse(qvsim::usb::hubDescriptors());
    EXPECT_EQ(parsed.deviceClass, 0x09);
    EXPECT_EQ(parsed.interfaceClass, 0x09);
    // A single interrupt IN endpoint with one-byte packets, on which a hub reports port changes.
    EXPECT_EQ(parsed.endpoints, (std::vector<Endpoint>{{0x81, 3, 1, 12}}));
    // Bus 1, ports 2 then 3, device number 7: the port chain gives 1-2.3 nested under 1-2, and the
    // node name pads both numbers to three digits.
    const std::string entry = qvsim::usb::describeHub(1, {2, 3}, 7);
    EXPECT_NE(entry.find("P: /devices/usb1/1-2/1-2.3\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("N: bus/usb/001/007\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("A: serial="), std::string::npos) << entry;
}

}  // namespace
