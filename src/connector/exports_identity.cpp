// Board identity, raw register access and the boot-loader write.
#include "connector/connector_instance.h"
#include "connector/instance_use.h"
#include "connector/register_access.h"
#include "instrument/register_map.h"
#include "qvconnector.h"

namespace qv {
namespace {

// Query arguments of the USB identity reports.
constexpr std::uint8_t kIdentityQuery = 1;
constexpr std::uint8_t kBoardIdItem = 9;
constexpr std::uint8_t kFirmwareItem = 0;
constexpr std::uint32_t kIdentityReplyBytes = 2;

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_boardIdReader(ConnectorInstance* instance, uint16_t* boardId) {
    const qv::InstanceUse use(instance, "boardIdReader");
    if (!use) return false;
    if (boardId == nullptr) return false;
    if (qv::HardwareLayer* link = qv::ethernetOf(instance)) {
        if (!qv::readRegister(*link, qv::DeviceRegister::BoardId, boardId)) return false;
        *boardId = qv::decimalBoardId(*boardId);
        return true;
    }
    if (qv::USBLayer* usb = qv::usbOf(instance)) {
        std::uint8_t reply[qv::kQueryReplySize] = {};
        std::uint32_t received = 0;
        // A reply too short for the identifier leaves the caller's word as it was.
        if (!usb->query(qv::kIdentityQuery, qv::kBoardIdItem, reply, &received) ||
            received < qv::kIdentityReplyBytes) {
            return false;
        }
        *boardId = qv::decimalBoardId(static_cast<std::uint16_t>(reply[0] * 100 + reply[1]));
        return true;
    }
    return false;
}

QvBool qvconnector_boardFwRev(ConnectorInstance* instance, uint16_t* revision) {
    const qv::InstanceUse use(instance, "boardFwRev");
    if (!use) return false;
    if (revision == nullptr) return false;
    if (qv::HardwareLayer* link = qv::ethernetOf(instance)) {
        return qv::readRegister(*link, qv::DeviceRegister::BoardFwRev, revision);
    }
    if (qv::USBLayer* usb = qv::usbOf(instance)) {
        std::uint8_t reply[qv::kQueryReplySize] = {};
        std::uint32_t received = 0;
        if (!usb->query(qv::kIdentityQuery, qv::kFirmwareItem, reply, &received) ||
            received < qv::kIdentityReplyBytes) {
            return false;
        }
        *revision = reply[1];
        return true;
    }
    return false;
}

QvBool qvconnector_accessRegister(ConnectorInstance* instance, int32_t rw, int32_t page,
                                  int32_t address, uint16_t* value) {
    const qv::InstanceUse use(instance, "accessRegister");
    if (!use) return false;
    if (value == nullptr) return false;
    if (qv::HardwareLayer* link = qv::ethernetOf(instance)) {
        return link->accessRegister(static_cast<std::uint16_t>(rw), static_cast<std::uint8_t>(page),
                                    static_cast<std::uint16_t>(address), value);
    }
    if (qv::USBLayer* usb = qv::usbOf(instance)) {
        // Over USB only the direction and the low address byte travel, and the 20-byte reply
        // goes straight into the caller's area.
        std::uint32_t received = 0;
        return usb->query(static_cast<std::uint8_t>(rw), static_cast<std::uint8_t>(address),
                          reinterpret_cast<std::uint8_t*>(value), &received);
    }
    return false;
}

QvBool qvconnector_bootLoader(ConnectorInstance* instance, int32_t writeFlag, int32_t page,
                              int32_t address, const uint8_t* data) {
    const qv::InstanceUse use(instance, "bootLoader");
    if (!use) return false;
    if (qv::USBLayer* usb = qv::usbOf(instance)) {
        std::uint8_t scratch[qv::kBootLoaderReplySize] = {};
        return usb->enterBootLoader(scratch);
    }
    qv::HardwareLayer* link = qv::ethernetOf(instance);
    if (link == nullptr || data == nullptr) return false;
    const auto page8 = static_cast<std::uint8_t>(page);
    const auto address16 = static_cast<std::uint16_t>(address);
    switch (link->protocolMode()) {
        case qv::ProtocolMode::Frame:
            // The boot loader does not answer: the frame is sent and nothing is awaited.
            return link->frameLink().writeRegisterNoReply(page8, address16, data);
        case qv::ProtocolMode::Command: {
            // Always a write message; bit 0 of the flag only sets the word's write bit.
            const std::uint16_t word =
                qv::CommandWord::make(static_cast<std::uint16_t>(writeFlag), page8, address16);
            const auto value = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
            return link->commandLink().writeRegister(word, value);
        }
        case qv::ProtocolMode::None:
            break;
    }
    return false;
}

}  // extern "C"
