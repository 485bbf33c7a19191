// Instruments on an emulated USB bus (umockdev), for tests of the real libusb code path.
//
// An EmulatedBus is a umockdev testbed: each instrument added to it appears in sysfs with its
// descriptors (vendor 0x04D8, interface 0 with endpoints 0x01 OUT and 0x81 IN) and gets a usbfs
// device node whose ioctls are answered by an EmulatedInstrument. It carries the URBs with the
// carrier `qvsim usb` uses; what the endpoints do with them is qvsim's USB instrument model (the
// one `qvsim usb` runs), whose packet queue, write controls and endpoint timing it drives, with
// the replies the test scripts (support/reply_script.h, as the Windows tests' named-pipe carrier
// scripts them). Its IN endpoint is bulk, or interrupt; a polled interrupt
// endpoint (pollIntervalMs) completes reads only on its polling ticks, one report a tick,
// counted from the instrument's making and served whenever the host submits or reaps a transfer.
//
// The bus must exist before the library's first USB call in the process (libusb looks for the
// devices when its context is made), so each test makes it first, and tests run as separate
// processes under umockdev-wrapper.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/reply_script.h"
#include "support/usb_test_instrument.h"
#include "umockdev_instrument.h"
#include "usb_instrument.h"

namespace qvtest {

struct InstrumentSetup {
    std::uint16_t productId = 0x0A05;
    std::string serial = "QV0001";  // empty: the device has no serial number string
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports{1};  // the port path; ports[0] is on the root hub
    bool interruptEndpoints = false;     // bulk endpoints otherwise
    // Interrupt endpoints polled every this many milliseconds (their bInterval): the IN endpoint
    // completes a read only on a polling tick, one packet a tick, as a host controller asks a
    // full-speed interrupt endpoint for a packet once each interval. 0: bulk endpoints, or
    // with interruptEndpoints interrupt ones polled every millisecond.
    std::uint8_t pollIntervalMs = 0;
    // With interrupt endpoints: false makes the OUT endpoint bulk, the IN one interrupt.
    bool interruptOut = true;
    bool inEndpoint = true;  // false: the interface lacks endpoint 0x81
    std::uint16_t maxPacket = 64;
};

// One emulated instrument. Its ioctls are handled on umockdev's thread; every accessor locks.
class EmulatedInstrument : public UsbTestInstrument {
  public:
    EmulatedInstrument(UMockdevTestbed* testbed, const InstrumentSetup& setup,
                       std::uint8_t address);
    ~EmulatedInstrument();
    EmulatedInstrument(const EmulatedInstrument&) = delete;
    EmulatedInstrument& operator=(const EmulatedInstrument&) = delete;

    // The scripted replies and unasked reports (UsbTestInstrument). One sent unasked is served
    // at once to the reads pending.
    void scriptReply(const Bytes& reply, int delayMs = 0) override;
    void scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) override;
    void sendUnasked(const Bytes& reply) override;
    // Just before the next report arrives, the instrument sends `report` unasked: due `leadMs`
    // before that report, and on a polled endpoint sent on the first tick after that; it may
    // reach the host before the report's write completes.
    void sendUnaskedBeforeNextWrite(const Bytes& report, int leadMs = 0);

    // Writes to the OUT endpoint complete with at most this many bytes.
    void limitWrites(std::uint32_t bytes);

    // While held, the instrument takes no write: OUT transfers stay pending until the host
    // cancels them. Reports written meanwhile are not received.
    void holdWrites(bool held);

    // While held, the host's cancels are acknowledged but not carried out: a cancelled transfer
    // stays with the device. Letting go hands back every transfer cancelled meanwhile.
    void holdCancels(bool held);

    // Every report written to the instrument, in order (kept before the host's write completes,
    // so there is never anything to wait for).
    std::vector<Bytes> reports(std::size_t count = 0) const override;
    std::size_t transfersSeen() const;        // OUT and IN submissions on endpoints 0x01 and 0x81
    std::size_t controlRequestsSeen() const;  // requests on endpoint 0
    std::size_t cancelsSeen() const;          // transfers the host discarded
    std::size_t pendingReads() const;         // IN transfers waiting for a report now
    std::vector<std::uint8_t> urbTypesSeen() const;  // usbfs URB types of those submissions
    int claims() const;
    int releases() const;
    int openClients() const;

    // Waits (at most timeoutMs) until an IN transfer is waiting for a reply once at least
    // `reports` reports have been received, or until an OUT transfer is held (holdWrites).
    bool waitForPendingRead(int timeoutMs, std::size_t reports = 0) const;
    bool waitForPendingWrite(int timeoutMs) const;

    // Pulls the plug: pending transfers fail as after a disconnect, later ones find no device,
    // udev hears of the removal and the device leaves sysfs.
    void unplug();

    const InstrumentSetup& setup() const { return setup_; }
    const std::string& sysfsPath() const { return carrier_->sysfsPath(); }
    const std::string& deviceNode() const { return deviceNode_; }

  private:
    using Millis = qvsim::usb::Millis;
    // The in-process controls over the carrier's transfers, called with its lock held; that
    // lock guards every member below.
    class Controls : public qvsim::usb::UmockdevInstrument::Hooks {
      public:
        void clientConnected() override { ++clients; }
        void clientVanished() override { --clients; }
        void interfaceClaimed(bool claimed) override { ++(claimed ? claims : releases); }
        void controlSubmitted() override { ++controlRequests; }
        void transferSubmitted(std::uint8_t urbType) override { urbTypes.push_back(urbType); }
        bool reportArrived(Millis now) override { return script.reportArrived(now); }
        void reportTaken(const Bytes& report, Millis now) override {
            script.reportTaken(report, now);
        }
        bool holdCancel() override;

        ReplyScript script;  // over the carrier's model
        bool cancelsHeld = false;
        std::vector<std::uint8_t> urbTypes;
        std::size_t controlRequests = 0;
        std::size_t cancels = 0;
        int claims = 0;
        int releases = 0;
        int clients = 0;
    };

    InstrumentSetup setup_;
    std::string deviceNode_;
    SilentFirmware firmware_;
    Controls controls_;
    // Last: it calls into the controls and its model into the firmware until it is gone.
    std::unique_ptr<qvsim::usb::UmockdevInstrument> carrier_;
};

class EmulatedBus {
  public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    EmulatedInstrument& add(const InstrumentSetup& setup);

    // A hub (not an instrument) at a port path, so that devices below it have a full port path.
    void addHub(std::uint8_t bus, const std::vector<std::uint8_t>& ports);

    // A device of another vendor.
    void addForeignDevice(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                          std::uint16_t vendorId, std::uint16_t productId);

    UMockdevTestbed* testbed() const { return testbed_; }

  private:
    std::uint8_t nextAddress(std::uint8_t bus);

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<EmulatedInstrument>> instruments_;
    std::uint8_t nextAddress_[256] = {};
};

// The sysfs name of a device at a port path ("1-4.2") and its devpath below /sys.
std::string sysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports);

}  // namespace qvtest
