// Board identity, raw register access and the boot-loader write.
#include "connector/connector_instance.h"
#include "connector/register_map.h"
#include "qvconnector.h"

extern "C" {

QvBool qvconnector_boardIdReader(ConnectorInstance*, uint16_t*) { return false; }

QvBool qvconnector_boardFwRev(ConnectorInstance*, uint16_t*) { return false; }

QvBool qvconnector_accessRegister(ConnectorInstance* instance, int32_t rw, int32_t page,
                                  int32_t address, uint16_t* value) {
    if (qv::HardwareLayer* ethernet = qv::ethernetOf(instance)) {
        return ethernet->accessRegister(static_cast<std::uint16_t>(rw),
                                        static_cast<std::uint8_t>(page),
                                        static_cast<std::uint16_t>(address), value);
    }
    return false;
}

QvBool qvconnector_bootLoader(ConnectorInstance* instance, int32_t writeFlag, int32_t page,
                              int32_t address, const uint8_t* data) {
    qv::HardwareLayer* ethernet = qv::ethernetOf(instance);
    if (ethernet == nullptr) return false;
    const auto page8 = static_cast<std::uint8_t>(page);
    const auto address16 = static_cast<std::uint16_t>(address);
    switch (ethernet->protocolMode()) {
        case qv::ProtocolMode::Frame:
            // The boot loader does not answer: the frame is sent and nothing is awaited.
            return ethernet->frameLink().writeRegisterNoReply(page8, address16, data);
        case qv::ProtocolMode::Command: {
            // Always a write message; bit 0 of the flag only sets the word's write bit.
            const std::uint16_t word =
                qv::CommandWord::make(static_cast<std::uint16_t>(writeFlag), page8, address16);
            const auto value = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
            return ethernet->commandLink().writeRegister(word, value);
        }
        case qv::ProtocolMode::None:
            break;
    }
    return false;
}

}  // extern "C"
