// Fuzzes what USB discovery reads from the driver: the list of interfaces, their paths and their
// device instance identifiers, of any length and content. Beyond what AddressSanitizer and
// UndefinedBehaviorSanitizer catch, each run checks the instrument types reported against the
// match table worked out here independently, and that an open uses exactly the path of the
// interface at its position, and only when that interface matches the instance's type.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvconnector.h"
#include "scripted_usb.h"
#include "usb/device_match_table.h"

namespace {

using qvfuzz::ScriptedUsb;
using qvfuzz::UsbInterface;

constexpr std::size_t kPathRoom = 260;        // with the terminator
constexpr std::size_t kIdentifierRoom = 256;  // with the terminator
constexpr char kPipeName[] = "\\MCHP_EP1";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the identifier is readable and holds the pattern, letters compared without case.
bool matches(const UsbInterface& interface, const char* pattern) {
    if (!interface.identifierReadable || interface.identifier.size() >= kIdentifierRoom) {
        return false;
    }
    // An identifier is read as a C string: it ends at its first zero byte.
    const std::string identifier(interface.identifier.c_str());
    return lower(identifier).find(lower(pattern)) != std::string::npos;
}

std::int32_t expectedType(const ScriptedUsb& usb, std::size_t position) {
    if (position >= usb.interfaces.size() || !usb.interfaces[position].pathReadable) return 0;
    std::int32_t type = 0;
    for (std::size_t entry = 0; entry < qv::kDeviceTypeCount; ++entry) {
        if (matches(usb.interfaces[position], qv::kDeviceMatchTable[entry])) {
            type = static_cast<std::int32_t>(entry);
        }
    }
    return type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    qvfuzz::ScriptedWire::instance().reset(&input);
    ScriptedUsb& usb = ScriptedUsb::instance();
    usb.reset(&input);
    usb.listInterfaces();

    const std::unique_ptr<std::int32_t[]> slots(new std::int32_t[QVCONNECTOR_USB_SLOTS]);
    for (int i = 0; i < QVCONNECTOR_USB_SLOTS; ++i) slots[i] = -7;
    usb.identifierReads = 0;
    const bool listed = qvconnector_getQVDevices(slots.get());
    // One identifier for each position that has an interface, whatever the table holds.
    if (usb.identifierReads > QVCONNECTOR_USB_SLOTS) fail("an identifier read more than once");
    if (listed != usb.listingWorks) fail("listing result differs from the driver's");
    for (int i = 0; i < QVCONNECTOR_USB_SLOTS; ++i) {
        if (!listed && slots[i] != -7) fail("a slot written although the listing failed");
        if (listed && slots[i] != expectedType(usb, i)) fail("a slot holds the wrong type");
    }

    const auto type = input.ConsumeIntegralInRange<std::int32_t>(-1, 29);
    const auto position = input.ConsumeIntegralInRange<std::int32_t>(0, 45);
    const ConnectorConfig config{QVCONNECTOR_USB, type, position};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    usb.openedPipes.clear();
    qvconnector_openConnection(instance, nullptr);
    const auto at = static_cast<std::size_t>(position);
    const bool typeKnown = type >= 0 && type < static_cast<std::int32_t>(qv::kDeviceTypeCount);
    const bool openable = usb.listingWorks && typeKnown && at < usb.interfaces.size() &&
                          usb.interfaces[at].pathReadable &&
                          usb.interfaces[at].path.size() < kPathRoom &&
                          matches(usb.interfaces[at], qv::kDeviceMatchTable[type]);
    if (!openable && !usb.openedPipes.empty()) fail("a pipe opened for no matching instrument");
    for (const ScriptedUsb::OpenedPipe& pipe : usb.openedPipes) {
        if (pipe.position != at) fail("a pipe opened at another position");
        if (pipe.name != kPipeName) fail("a pipe opened by another name");
    }
    qvconnector_destroyInstance(instance);
    if (usb.openPipes != 0) fail("a pipe left open after the instance was destroyed");
    return 0;
}
