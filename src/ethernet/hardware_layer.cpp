#include "ethernet/hardware_layer.h"

#include "diagnostics/call_cause.h"
#include "instrument/register_map.h"

namespace qv {

bool HardwareLayer::connect(ConnectionSettings settings) {
    settings_ = settings;
    // Whatever an earlier open left on the other link goes first: an instance holds at most the
    // connection of its last open. (The link being opened closes its own old socket itself.)
    switch (settings_.protocolMode) {
        case ProtocolMode::Frame:
            zynqApi_.close();
            return hwLayerEth_.connect(settings_.address);
        case ProtocolMode::Command:
            hwLayerEth_.close();
            if (!zynqApi_.connect(settings_.address)) return false;
            // The probe only picks the encoding; a silent instrument is still connected.
            zynqApi_.probeEncoding();
            return true;
        case ProtocolMode::None:
            break;
    }
    return false;
}

bool HardwareLayer::close() {
    // Both links are closed; the result is that of the link the stored mode names.
    const bool frameWasOpen = hwLayerEth_.open();
    const bool commandWasOpen = zynqApi_.open();
    const bool frameClosed = hwLayerEth_.close();
    const bool commandClosed = zynqApi_.close();
    bool wasOpen = false;
    bool closed = false;
    switch (settings_.protocolMode) {
        case ProtocolMode::Frame:
            wasOpen = frameWasOpen;
            closed = frameClosed;
            break;
        case ProtocolMode::Command:
            wasOpen = commandWasOpen;
            closed = commandClosed;
            break;
        case ProtocolMode::None:
            break;
    }
    if (!closed) {
        cause::note(wasOpen ? FailKind::Closed : FailKind::NotOpen,
                    wasOpen ? "connection could not be closed" : "connection not open");
    }
    return closed;
}

bool HardwareLayer::accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                                   std::uint16_t* value) {
    // A request this access sent and that succeeded counts towards the call's account.
    CallCause* record = cause::current();
    const unsigned sentBefore = record != nullptr ? record->requests() : 0;
    const bool ok = accessOnLink(rw, page, address, value);
    if (ok && record != nullptr && record->requests() > sentBefore) record->countSucceeded();
    return ok;
}

bool HardwareLayer::accessOnLink(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                                 std::uint16_t* value) {
    switch (settings_.protocolMode) {
        case ProtocolMode::Frame:
            return hwLayerEth_.accessRegister(rw, page, address, value);
        case ProtocolMode::Command: {
            const std::uint16_t word = CommandWord::make(rw, page, address);
            if (CommandWord::writes(rw)) return zynqApi_.writeRegister(word, *value);
            return zynqApi_.readRegister(word, value);
        }
        case ProtocolMode::None:
            break;
    }
    cause::note(FailKind::NotOpen, "connection not open");
    return false;
}

}  // namespace qv
