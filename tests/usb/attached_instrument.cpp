// The shared USB scenarios' instrument on Linux: alone on an emulated bus (umockdev).
#include "emulated_instrument.h"
#include "shared/usb_scenarios.h"

namespace qvtest {
namespace {

InstrumentSetup setupFor(std::uint8_t pollMs) {
    InstrumentSetup setup;
    setup.productId = 0x0A05;
    setup.pollIntervalMs = pollMs;
    return setup;
}

class EmulatedAttachment : public AttachedUsbInstrument {
  public:
    explicit EmulatedAttachment(std::uint8_t pollMs) : instrument_(bus_.add(setupFor(pollMs))) {}
    UsbTestInstrument& instrument() override { return instrument_; }

  private:
    EmulatedBus bus_;
    EmulatedInstrument& instrument_;
};

}  // namespace

std::unique_ptr<AttachedUsbInstrument> attachUsbInstrument(std::uint8_t pollMs, std::string*) {
    return std::make_unique<EmulatedAttachment>(pollMs);
}

}  // namespace qvtest
