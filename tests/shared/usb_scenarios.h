// The USB scenarios written once (tests/shared/usb_scenarios.cpp) and run on both OSes: through
// the shipped library against qvsim's USB instrument model, which each OS's suite attaches its
// own way. Linux puts it on a umockdev bus and carries its transfers with libusb's usbfs URBs
// (tests/usb/attached_instrument.cpp); Windows registers a fake device and carries its reports
// on the driver's named pipe under Wine (tests/windows/attached_instrument.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/usb_test_instrument.h"

namespace qvtest {

// One attached instrument, there until this object goes.
class AttachedUsbInstrument {
  public:
    virtual ~AttachedUsbInstrument() = default;
    virtual UsbTestInstrument& instrument() = 0;
};

// A type-5 instrument (product 0x0A05) at position 0, the only one attached, its IN endpoint
// bulk (pollMs 0) or interrupt, polled every pollMs. Null, with `failure` told, when it cannot
// be attached. Each OS's suite defines it.
std::unique_ptr<AttachedUsbInstrument> attachUsbInstrument(std::uint8_t pollMs,
                                                           std::string* failure);

}  // namespace qvtest
