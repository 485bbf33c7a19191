// USB discovery through the real device installation functions and registry: interfaces of the
// driver's class registered in the Wine prefix, found, matched and measured by the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_usb_devices.h"
#include "usb/device_discovery.h"

namespace {

using qv::LookupResult;
using wintest::deviceId;
using wintest::FakeUsbDevices;

// A lookup in a listing of its own, made after the instruments are in place, as an open makes one.
LookupResult lookUp(std::uint16_t position, const char* pattern, char* path,
                    std::uint32_t* length) {
    qv::platform::UsbInterfaceSet interfaces;
    return qv::findDevicePath(interfaces, position, pattern, path, length);
}

constexpr const char* kType5 = "vid_04d8&pid_0a05";
constexpr const char* kType12 = "vid_04d8&pid_0a0c";

std::vector<std::int32_t> enumerate() {
    std::vector<std::int32_t> slots(qv::kEnumerationSlots, -7);
    EXPECT_TRUE(qv::enumerateDevices(slots.data()));
    return slots;
}

#define ADD_DEVICE(devices, path, ...)                   \
    const std::string path = (devices).add(__VA_ARGS__); \
    ASSERT_FALSE(path.empty()) << (devices).error()

TEST(UsbEnumeration, NothingAttachedGivesAllZeroSlots) {
    FakeUsbDevices devices;
    EXPECT_EQ(enumerate(), std::vector<std::int32_t>(32, 0)) << "every slot is written";
    std::uint32_t length = 99;
    EXPECT_EQ(lookUp(0, "", nullptr, &length), LookupResult::NoInstance);
    EXPECT_EQ(length, 0u);
}

TEST(UsbEnumeration, EachPositionReportsItsProductsType) {
    FakeUsbDevices devices;
    ADD_DEVICE(devices, type5, deviceId("0A05"));
    ADD_DEVICE(devices, type12, deviceId("0A0C"));
    ADD_DEVICE(devices, unknownProduct, deviceId("7777"));
    ADD_DEVICE(devices, otherVendor, "USB\\VID_1234&PID_0A05\\5&99");

    const std::vector<std::int32_t> slots = enumerate();
    const struct {
        const std::string& path;
        std::int32_t type;
    } expected[] = {{type5, 5}, {type12, 12}, {unknownProduct, 0}, {otherVendor, 0}};
    std::vector<std::int32_t> wanted(32, 0);
    for (const auto& device : expected) {
        const int position = wintest::positionOf(device.path);
        ASSERT_GE(position, 0) << device.path;
        wanted[position] = device.type;
    }
    EXPECT_EQ(slots, wanted);
    EXPECT_EQ(wintest::presentInterfacePaths().size(), 4u);
}

TEST(UsbEnumeration, OnlyTheFirst32PositionsAreReportedButLaterOnesAreFound) {
    FakeUsbDevices devices;
    for (int i = 1; i <= 34; ++i) {
        ADD_DEVICE(devices, path, deviceId("0A01", "5&" + std::to_string(100 + i)));
    }
    EXPECT_EQ(enumerate(), std::vector<std::int32_t>(32, 1));
    char path[qv::kDevicePathCapacity];
    EXPECT_EQ(lookUp(33, "vid_04d8&pid_0a01", path, nullptr), LookupResult::Ok);
    EXPECT_EQ(std::string(path), wintest::presentInterfacePaths().at(33));
    EXPECT_EQ(lookUp(34, nullptr, nullptr, nullptr), LookupResult::NoInstance);
}

TEST(UsbLookup, ResultsCountsAndCopies) {
    FakeUsbDevices devices;
    ADD_DEVICE(devices, type5, deviceId("0A05"));
    const std::uint16_t at = static_cast<std::uint16_t>(wintest::positionOf(type5));
    const struct {
        const char* what;
        std::uint16_t position;
        const char* pattern;
        bool withBuffer;
        LookupResult result;
        std::uint32_t length;
    } cases[] = {
        {"the product's pattern", at, kType5, true, LookupResult::Ok, 71},
        {"no pattern: no registry test", at, nullptr, true, LookupResult::Ok, 71},
        {"the empty pattern, no buffer", at, "", false, LookupResult::Ok, 71},
        {"another product's pattern", at, kType12, true, LookupResult::NoMatch, 0},
        {"past the last interface", static_cast<std::uint16_t>(at + 1), "", true,
         LookupResult::NoInstance, 0},
    };
    ASSERT_EQ(type5.size(), 71u) << type5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char path[qv::kDevicePathCapacity];
        std::strcpy(path, "untouched");
        std::uint32_t length = 1234;
        EXPECT_EQ(lookUp(c.position, c.pattern, c.withBuffer ? path : nullptr, &length), c.result);
        EXPECT_EQ(length, c.length);
        const bool copied = c.withBuffer && c.result == LookupResult::Ok;
        EXPECT_EQ(std::string(path), copied ? type5 : "untouched");
    }
}

// The interface path as the platform writes it is "\\?\usb#vid_04d8&pid_0a05#5&1234#{...}"
// (71 characters); a reference string makes it longer by one separator and the string.
TEST(UsbLookup, PathsOf260CharactersOrMoreDoNotFitTheBuffer) {
    const struct {
        std::size_t pathLength;
        LookupResult result;
    } cases[] = {
        {259, LookupResult::Ok},
        {260, LookupResult::Failed},
        {300, LookupResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pathLength);
        FakeUsbDevices devices;
        ADD_DEVICE(devices, path, deviceId("0A05"), std::string(c.pathLength - 72, 'r'));
        ASSERT_EQ(path.size(), c.pathLength) << path;
        char buffer[qv::kDevicePathCapacity];
        std::strcpy(buffer, "untouched");
        std::uint32_t length = 0;
        // No pattern: Wine's ANSI registry functions refuse key names longer than 255 characters,
        // so the identifier of so long an interface could not be read here.
        EXPECT_EQ(lookUp(0, nullptr, buffer, &length), c.result);
        EXPECT_EQ(length, c.pathLength) << "the count is set even when the path does not fit";
        EXPECT_EQ(std::string(buffer), c.result == LookupResult::Ok ? path : "untouched");
        EXPECT_EQ(lookUp(0, nullptr, nullptr, &length), LookupResult::Ok)
            << "without a buffer the length is all that is asked for";
    }
}

// Identifiers of chosen spelling sit under interfaces with a reference string, whose keys that
// the library reads are not the platform's own (see FakeUsbDevices::setDeviceInstance).

// Table entries and identifiers compare without regard to case, whichever side is upper case.
TEST(UsbMatching, IdentifiersMatchPatternsWhateverTheirCase) {
    const struct {
        const char* identifier;  // null: as the platform keeps it for a plain interface
        const char* pattern;
        bool matches;
    } cases[] = {
        {nullptr, kType12, true},
        {nullptr, "VID_04D8&PID_0A0C", true},
        {"usb\\vid_04d8&pid_0a0c\\5&1234", kType12, true},
        {"usb\\vid_04d8&pid_0a0c\\5&1234", "VID_04D8&PID_0A0C", true},
        {"USB\\VID_04D8&PID_0A0C\\5&1234", "Vid_04D8&Pid_0a0C", true},
        {"USB\\VID_04D8&PID_0A0D\\5&1234", kType12, false},
        {"USB\\VID_04D8&PID_0A0C\\5&1234", "vid_04d8&pid_0a0c&", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier ? c.identifier : "(as registered)") + " ~ " +
                     c.pattern);
        FakeUsbDevices devices;
        ADD_DEVICE(devices, path, deviceId("0A0C"), c.identifier ? "m" : "");
        if (c.identifier != nullptr) {
            ASSERT_TRUE(devices.setDeviceInstance(path, c.identifier));
        }
        EXPECT_EQ(lookUp(0, c.pattern, nullptr, nullptr),
                  c.matches ? LookupResult::Ok : LookupResult::NoMatch);
    }
}

TEST(UsbMatching, TheHighestMatchingEntryIsTheType) {
    const struct {
        const char* identifier;
        std::int32_t type;
    } cases[] = {
        {"USB\\VID_04D8&PID_0A0C\\5&1234", 12},
        {"usb\\vid_04d8&pid_0a1b\\5&1234", 27},
        // Contains the patterns of types 1 and 2; the later entry wins.
        {"USB\\VID_04D8&PID_0A01\\VID_04D8&PID_0A02", 2},
        {"USB\\VID_04D8&PID_0A1C\\5&1234", 0},
        {"USB\\VID_04D9&PID_0A05\\5&1234", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        FakeUsbDevices devices;
        ADD_DEVICE(devices, path, deviceId("0A0C"), "m");
        ASSERT_TRUE(devices.setDeviceInstance(path, c.identifier));
        std::vector<std::int32_t> expected(32, 0);
        expected[0] = c.type;
        EXPECT_EQ(enumerate(), expected);
    }
}

// The identifier is read with room for 255 bytes; one that does not fit, or none at all, matches
// no pattern, not even the empty one, and the interface is of no type.
TEST(UsbMatching, UnreadableIdentifiersMatchNothing) {
    const std::string fitting = "USB\\VID_04D8&PID_0A05\\";
    const struct {
        const char* what;
        std::string identifier;
        bool remove;
        bool readable;
    } cases[] = {
        {"254 characters and the terminator", fitting + std::string(254 - fitting.size(), 'x'),
         false, true},
        {"255 characters and the terminator", fitting + std::string(255 - fitting.size(), 'x'),
         false, false},
        {"no DeviceInstance value", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUsbDevices devices;
        ADD_DEVICE(devices, path, deviceId("0A05"), "m");
        ASSERT_TRUE(devices.setDeviceInstance(path, c.remove ? nullptr : c.identifier.c_str()));
        const LookupResult matched = c.readable ? LookupResult::Ok : LookupResult::NoMatch;
        EXPECT_EQ(lookUp(0, "", nullptr, nullptr), matched);
        EXPECT_EQ(lookUp(0, kType5, nullptr, nullptr), matched);
        EXPECT_EQ(lookUp(0, nullptr, nullptr, nullptr), LookupResult::Ok)
            << "without a pattern the identifier is not read";
        EXPECT_EQ(enumerate()[0], c.readable ? 5 : 0);
    }
}

}  // namespace
