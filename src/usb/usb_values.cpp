/*
 * Turns raw USB replies into typed values. Settings and the MAC pass through one helper that runs
 * a network-setting exchange and joins the reply bytes; identity values pass through another that
 * runs a query. Both then check the reply length, since the USB layer reports a short reply as a
 * success and gives only the byte count.
 */
#include "usb/usb_values.h"

#include "diagnostics/call_cause.h"
#include "instrument/board_id.h"

namespace qv {
namespace {

// Query arguments of the USB identity reports.
constexpr std::uint8_t kIdentityQuery = 1;
constexpr std::uint8_t kBoardIdItem = 9;
constexpr std::uint8_t kFirmwareItem = 0;
constexpr std::uint32_t kIdentityReplyBytes = 2;

// Builds a little-endian number from the first `count` bytes.
std::uint64_t littleEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// An exchange that succeeded but brought fewer bytes than the value is made of.
bool longEnough(std::uint32_t received, std::uint32_t needed) {
    if (received >= needed) return true;
    // The exchange itself succeeded, so the USB layer has recorded no failure; the cause is noted
    // here.
    cause::note(FailKind::Usb, "USB reply of %u %s, %u needed", static_cast<unsigned>(received),
                received == 1 ? "byte" : "bytes", static_cast<unsigned>(needed));
    return false;
}

bool readValueBytes(USBLayer& usb, NetworkSelector selector, int valueBytes, std::uint64_t* value) {
    // Zeroed first because the value is built even after a failure: bytes that never arrived then
    // count as zero.
    std::uint8_t reply[kNetworkReplySize] = {};
    std::uint32_t received = 0;
    const bool ok = usb.readNetworkSetting(selector, reply, &received);
    *value = littleEndian(reply, valueBytes);
    // The length is looked at only after a successful exchange, so a failed one keeps the cause it
    // already has.
    return ok && longEnough(received, static_cast<std::uint32_t>(valueBytes));
}

bool readIdentity(USBLayer& usb, std::uint8_t item, std::uint8_t* reply) {
    std::uint32_t received = 0;
    return usb.query(kIdentityQuery, item, reply, &received) &&
           longEnough(received, kIdentityReplyBytes);
}

}  // namespace

bool usbReadSetting(USBLayer& usb, NetworkSelector selector, std::uint32_t* value) {
    std::uint64_t read = 0;
    const bool ok = readValueBytes(usb, selector, 4, &read);
    *value = static_cast<std::uint32_t>(read);
    return ok;
}

bool usbReadMac(USBLayer& usb, std::uint64_t* mac) {
    return readValueBytes(usb, NetworkSelector::Mac, 6, mac);
}

bool usbReadBoardId(USBLayer& usb, std::uint16_t* boardId) {
    std::uint8_t reply[kQueryReplySize] = {};
    // The first byte counts hundreds and the second units: 39 and 17 make 3917. The largest pair,
    // 255 and 255, makes 25755, which still fits 16 bits.
    if (!readIdentity(usb, kBoardIdItem, reply)) return false;
    *boardId = decimalBoardId(static_cast<std::uint16_t>(reply[0] * 100 + reply[1]));
    return true;
}

bool usbReadFirmwareRevision(USBLayer& usb, std::uint16_t* revision) {
    std::uint8_t reply[kQueryReplySize] = {};
    if (!readIdentity(usb, kFirmwareItem, reply)) return false;
    *revision = reply[1];
    return true;
}

// The reply lands directly in the caller's area, which must hold 20 bytes; a short reply has
// already overwritten its start when the call fails.
bool usbQueryRegister(USBLayer& usb, std::int32_t rw, std::int32_t address, std::uint8_t* area) {
    std::uint32_t received = 0;
    return usb.query(static_cast<std::uint8_t>(rw), static_cast<std::uint8_t>(address), area,
                     &received) &&
           longEnough(received, kQueryReplySize);
}

bool usbEnterBootLoader(USBLayer& usb) {
    std::uint8_t reply[kBootLoaderReplySize] = {};
    return usb.enterBootLoader(reply);
}

}  // namespace qv
