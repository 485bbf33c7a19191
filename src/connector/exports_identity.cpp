// Board identity, raw register access and the boot-loader write.
#include "connector/connector_instance.h"
#include "connector/export_call.h"
#include "connector/register_access.h"
#include "instrument/register_map.h"
#include "qvconnector.h"
#include "usb/usb_values.h"

namespace qv {
namespace {

// The raw register word lands in the caller's variable first and is then converted there, so the
// caller ends up with the result of decimalBoardId, not the register's own bits.
bool readBoardId(HardwareLayer& link, std::uint16_t* boardId) {
    // Leaving here on a failed read keeps the conversion from running on a value that was not
    // read.
    if (!readRegister(link, DeviceRegister::BoardId, boardId)) return false;
    *boardId = decimalBoardId(*boardId);
    return true;
}

// No decimalBoardId step here: the value is passed on just as usbReadBoardId delivers it.
bool readBoardId(USBLayer& usb, std::uint16_t* boardId) { return usbReadBoardId(usb, boardId); }

bool readFirmwareRevision(HardwareLayer& link, std::uint16_t* revision) {
    return readRegister(link, DeviceRegister::BoardFwRev, revision);
}

bool readFirmwareRevision(USBLayer& usb, std::uint16_t* revision) {
    return usbReadFirmwareRevision(usb, revision);
}

bool accessRegister(HardwareLayer& link, std::int32_t rw, std::int32_t page, std::int32_t address,
                    std::uint16_t* value) {
    // The casts keep only the low bits: page 0x101 goes out as 0x01 and address 0x12345 as 0x2345.
    return link.accessRegister(static_cast<std::uint16_t>(rw), static_cast<std::uint8_t>(page),
                               static_cast<std::uint16_t>(address), value);
}

// Over USB the caller's area takes the whole 20-byte reply.
bool accessRegister(USBLayer& usb, std::int32_t rw, std::int32_t, std::int32_t address,
                    std::uint16_t* value) {
    // The page has no part in the USB query; only rw and address are passed on.
    return usbQueryRegister(usb, rw, address, reinterpret_cast<std::uint8_t*>(value));
}

// Over USB the boot loader is one report of its own; the arguments do not travel.
bool bootLoader(USBLayer& usb, std::int32_t, std::int32_t, std::int32_t, const std::uint8_t*) {
    return usbEnterBootLoader(usb);
}

bool bootLoader(HardwareLayer& link, std::int32_t writeFlag, std::int32_t page,
                std::int32_t address, const std::uint8_t* data) {
    // Checked here and not in the export, because the USB overload ignores data and so accepts a
    // null pointer.
    if (!given(data, "data")) return false;
    const auto page8 = static_cast<std::uint8_t>(page);
    const auto address16 = static_cast<std::uint16_t>(address);
    switch (link.protocolMode()) {
        case ProtocolMode::Frame:
            // The boot loader does not answer: the frame is sent and nothing is awaited.
            return link.frameLink().writeRegisterNoReply(page8, address16, data);
        case ProtocolMode::Command: {
            // Always a write message; bit 0 of the flag only sets the word's write bit.
            const std::uint16_t word =
                CommandWord::make(static_cast<std::uint16_t>(writeFlag), page8, address16);
            // Low byte first: data {0x34, 0x12} gives 0x1234. Two bytes must be readable at data
            // in this mode.
            const auto value = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
            return link.commandLink().writeRegister(word, value);
        }
        case ProtocolMode::None:
            break;
    }
    // Reached only when no protocol mode is set, since both other cases return. The noted cause
    // ends up in the call's fail trace line.
    cause::note(FailKind::NotOpen, "connection not open");
    return false;
}

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_boardIdReader(ConnectorInstance* instance, uint16_t* boardId) {
    // The generic lambda is compiled once for each transport type, and overload resolution picks
    // the matching readBoardId. The && stops at a null pointer, so it is never written through.
    return qv::exportCall("boardIdReader", instance, [&](auto& transport) {
        return qv::given(boardId, "boardId") && qv::readBoardId(transport, boardId);
    });
}

QvBool qvconnector_boardFwRev(ConnectorInstance* instance, uint16_t* revision) {
    return qv::exportCall("boardFwRev", instance, [&](auto& transport) {
        return qv::given(revision, "revision") && qv::readFirmwareRevision(transport, revision);
    });
}

QvBool qvconnector_accessRegister(ConnectorInstance* instance, int32_t rw, int32_t page,
                                  int32_t address, uint16_t* value) {
    return qv::exportCall("accessRegister", instance, [&](auto& transport) {
        return qv::given(value, "value") && qv::accessRegister(transport, rw, page, address, value);
    });
}

QvBool qvconnector_bootLoader(ConnectorInstance* instance, int32_t writeFlag, int32_t page,
                              int32_t address, const uint8_t* data) {
    // Both bootLoader overloads need the same parameter list for this one call to compile, which
    // is why the USB one takes arguments it does not use.
    return qv::exportCall("bootLoader", instance, [&](auto& transport) {
        return qv::bootLoader(transport, writeFlag, page, address, data);
    });
}

}  // extern "C"
