// The shared USB scenarios' instrument under Wine: a registered device of the driver's class
// whose driver pipe the stand-in serves, carrying its reports to the instrument model.
#include <memory>

#include "fake_usb_devices.h"
#include "pipe_instrument.h"
#include "shared/usb_scenarios.h"

namespace qvtest {
namespace {

class PipeAttachment : public AttachedUsbInstrument {
  public:
    // False when it could not be attached, with the reason in `failure`.
    bool attach(std::uint8_t pollMs, std::string* failure) {
        const std::string path = devices_.add(wintest::deviceId("0A05"));
        if (path.empty()) {
            *failure = devices_.error();
            return false;
        }
        qvsim::usb::EndpointSetup endpoint;
        if (pollMs > 0) {
            endpoint.kind = qvsim::usb::EndpointSetup::Kind::Interrupt;
            endpoint.intervalMs = pollMs;
        }
        instrument_ = std::make_unique<wintest::PipeInstrument>(path, endpoint);
        *failure = instrument_->failure();
        return instrument_->ready();
    }
    UsbTestInstrument& instrument() override { return *instrument_; }

  private:
    wintest::FakeUsbDevices devices_;
    std::unique_ptr<wintest::PipeInstrument> instrument_;
};

}  // namespace

std::unique_ptr<AttachedUsbInstrument> attachUsbInstrument(std::uint8_t pollMs,
                                                           std::string* failure) {
    auto attachment = std::make_unique<PipeAttachment>();
    if (!attachment->attach(pollMs, failure)) return nullptr;
    return attachment;
}

}  // namespace qvtest
