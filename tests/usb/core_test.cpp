// The USB transport's own interface over libusb: device lookups, identifiers and pipe states,
// against instruments emulated on a umockdev bus. (What an exchange carries is a scenario both
// OSes run: tests/shared/usb_layer_scenarios.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulated_instrument.h"
#include "platform/usb_driver.h"
#include "support/usb_lookup.h"
#include "usb/device_discovery.h"
#include "usb/usb_layer.h"

namespace {

using qv::LookupResult;
using qv::platform::kInvalidPipe;
using qv::platform::UsbInterfaceSet;
using qvtest::EmulatedBus;
using qvtest::InstrumentSetup;
using qvtest::lookUp;

// Builds a setup on the default bus. More than one entry in `ports` is a path through hubs,
// outermost port first, so {2, 4} needs a hub added at port 2.
InstrumentSetup at(std::vector<std::uint8_t> ports, std::uint16_t productId,
                   std::string serial = "QV0001") {
    InstrumentSetup setup;
    setup.ports = std::move(ports);
    setup.productId = productId;
    setup.serial = std::move(serial);
    return setup;
}

// Gives a marker instead of a failure, so that a mismatch in EXPECT_EQ tells the cases apart: "-"
// when the set has no interface at `position`, "?" when it has one whose identifier does not fit
// or cannot be read. The path itself is not used, only the result of asking for it.
std::string identifierAt(UsbInterfaceSet& interfaces, std::uint16_t position) {
    const char* path = nullptr;
    if (interfaces.interfacePath(position, &path) != UsbInterfaceSet::Lookup::Found) return "-";
    char identifier[qv::kDeviceInstanceIdCapacity];
    if (!interfaces.deviceInstanceId(position, identifier, sizeof identifier)) return "?";
    return identifier;
}

TEST(UsbLookup, FindDevicePathResults) {
    EmulatedBus bus;
    bus.add(at({3}, 0x0A05));
    const struct {
        const char* what;
        std::uint16_t position;
        const char* pattern;
        bool withBuffer;
        LookupResult result;
        std::uint32_t length;
    } cases[] = {
        {"matching pattern", 0, "vid_04d8&pid_0a05", true, LookupResult::Ok, 0},
        {"no pattern: no identifier test", 0, nullptr, true, LookupResult::Ok, 0},
        {"the empty pattern", 0, "", false, LookupResult::Ok, 0},
        {"another product", 0, "vid_04d8&pid_0a0c", true, LookupResult::NoMatch, 0},
        {"past the last interface", 1, "", true, LookupResult::NoInstance, 0},
    };
    // Both outputs start with values no lookup would leave, so each row shows what was written:
    // `length` becomes 0 whatever the result, while `path` changes only for an Ok lookup that was
    // given a buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char path[qv::kDevicePathCapacity];
        std::strcpy(path, "untouched");
        std::uint32_t length = 1234;
        EXPECT_EQ(lookUp(c.position, c.pattern, c.withBuffer ? path : nullptr, &length), c.result);
        EXPECT_EQ(length, c.length);
        const bool copied = c.withBuffer && c.result == LookupResult::Ok;
        // libusb opens a device by its place in the listing: there is no path to copy.
        EXPECT_STREQ(path, copied ? "" : "untouched");
    }
}

// Ports 1 to 34 fill positions 0 to 33, so 33 is the last one found and 34 the first past the end.
// The calls also leave out the length, and in the second case the pattern and the path as well.
TEST(UsbLookup, PositionsPast32AreStillFound) {
    EmulatedBus bus;
    for (std::uint8_t port = 1; port <= 34; ++port) bus.add(at({port}, 0x0A01));
    char path[qv::kDevicePathCapacity];
    EXPECT_EQ(lookUp(33, "vid_04d8&pid_0a01", path, nullptr), LookupResult::Ok);
    EXPECT_EQ(lookUp(34, nullptr, nullptr, nullptr), LookupResult::NoInstance);
}

// The identifier is what the match table looks for, spelled from the device descriptor: the
// serial number is never asked for.
TEST(UsbLookup, IdentifiersNameVendorAndProduct) {
    EmulatedBus bus;
    bus.addHub(1, {2});
    // Positions follow the port path, compared from the outermost port: {2, 4} comes before {5},
    // so this instrument is position 0 and the next one position 1.
    qvtest::EmulatedInstrument& first = bus.add(at({2, 4}, 0x0A0B, "AB-12"));
    qvtest::EmulatedInstrument& second = bus.add(at({5}, 0x0A0C, ""));  // no serial string
    // Made only after the instruments are on the bus, because libusb looks for devices when the
    // set creates its context.
    UsbInterfaceSet interfaces;
    ASSERT_TRUE(interfaces.ok());
    EXPECT_EQ(identifierAt(interfaces, 0), "USB\\VID_04D8&PID_0A0B");
    EXPECT_EQ(identifierAt(interfaces, 1), "USB\\VID_04D8&PID_0A0C");
    EXPECT_EQ(identifierAt(interfaces, 2), "-");
    std::int32_t slots[qv::kEnumerationSlots];
    ASSERT_TRUE(qv::enumerateDevices(slots));
    // The slot holds the instrument's type, here the low byte of the product id: 0x0A0B gives 11
    // and 0x0A0C gives 12.
    EXPECT_EQ(slots[0], 11);
    EXPECT_EQ(slots[1], 12);
    // Checked last, so that the counts cover both the identifiers read above and the enumeration.
    EXPECT_EQ(first.controlRequestsSeen(), 0u);
    EXPECT_EQ(second.controlRequestsSeen(), 0u);
}

TEST(UsbLookup, IdentifierThatDoesNotFitIsUnreadable) {
    EmulatedBus bus;
    bus.add(at({1}, 0x0A05, "SERIAL"));
    UsbInterfaceSet interfaces;
    const std::string identifier = "USB\\VID_04D8&PID_0A05";
    char buffer[64];
    // The identifier has 21 characters. A capacity of 21 leaves no room for the terminating null
    // and is refused rather than cut short; 22 is just enough.
    EXPECT_FALSE(interfaces.deviceInstanceId(0, buffer, identifier.size()));
    EXPECT_TRUE(interfaces.deviceInstanceId(0, buffer, identifier.size() + 1));
    EXPECT_EQ(buffer, identifier);
    EXPECT_FALSE(qv::deviceInstanceMatches(interfaces, 1, ""));  // not in the set
}

TEST(UsbLookup, PatternsMatchAsSubstringsWithoutRegardToCase) {
    EmulatedBus bus;
    bus.add(at({1}, 0x0A0B, "Sn-x"));
    UsbInterfaceSet interfaces;
    // The last two patterns fail for different reasons: one runs a character past the identifier's
    // end, the other adds the serial, which this instrument does have but its identifier does not
    // carry.
    const struct {
        const char* pattern;
        bool matches;
    } cases[] = {
        {"vid_04d8&pid_0a0b", true},   {"VID_04D8&PID_0A0B", true},
        {"Vid_04d8&Pid_0A0b", true},   {"", true},
        {"usb\\vid_04D8", true},       {"vid_04d8&pid_0a0c", false},
        {"vid_04d8&pid_0a0b0", false}, {"usb\\vid_04d8&pid_0a0b\\sn-x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::deviceInstanceMatches(interfaces, 0, c.pattern), c.matches) << c.pattern;
    }
}

TEST(UsbLayerStates, ClosedOpenAndHalfOpen) {
    EmulatedBus bus;
    bus.add(at({1}, 0x0A05));
    // Without an IN endpoint the read pipe cannot open while the write pipe still can, which
    // leaves a layer half open.
    InstrumentSetup writeOnly = at({2}, 0x0A06);
    writeOnly.inEndpoint = false;
    bus.add(writeOnly);

    qv::USBLayer layer(5, 0);
    EXPECT_EQ(layer.writePipe(), kInvalidPipe);
    EXPECT_EQ(layer.readPipe(), kInvalidPipe);
    ASSERT_TRUE(layer.openPipes());
    EXPECT_NE(layer.writePipe(), kInvalidPipe);
    EXPECT_NE(layer.readPipe(), kInvalidPipe);
    EXPECT_TRUE(layer.closePipes());
    EXPECT_EQ(layer.writePipe(), kInvalidPipe);
    EXPECT_EQ(layer.readPipe(), kInvalidPipe);

    // Type 6 at position 1 is the instrument on port 2, product 0x0A06. The failed open keeps its
    // write pipe, so the caller still has to close the layer.
    qv::USBLayer halfOpen(6, 1);
    EXPECT_FALSE(halfOpen.openPipes());
    EXPECT_NE(halfOpen.writePipe(), kInvalidPipe);
    EXPECT_EQ(halfOpen.readPipe(), kInvalidPipe);
    std::uint8_t reply[qv::kQueryReplySize] = {};
    // Starts at 99 to show that a refused query sets the count to 0 itself.
    std::uint32_t received = 99;
    EXPECT_FALSE(halfOpen.query(1, 9, reply, &received));
    EXPECT_EQ(received, 0u);
    EXPECT_NE(halfOpen.writePipe(), kInvalidPipe);  // a refused exchange closes nothing
    EXPECT_TRUE(halfOpen.closePipes());
    EXPECT_EQ(halfOpen.writePipe(), kInvalidPipe);
}

}  // namespace
