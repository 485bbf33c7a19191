// Emulated instruments on a umockdev testbed: each appears in sysfs with its descriptors and
// gets a usbfs device node whose ioctls are answered here, the transfers carried to and from
// its UsbInstrument. URBs are handled as the kernel handles them: several may be submitted on
// an endpoint at once and complete in the order they were submitted, each is reaped once by
// the client that submitted it, a discarded one completes as cancelled, and those a client
// leaves behind when it closes the node are dropped.
//
// The ioctls run on umockdev's thread; plugging, unplugging and pump() on the caller's. Each
// instrument locks its own state.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb_descriptors.h"
#include "usb_instrument.h"

namespace qvsim::usb {

class UmockdevInstrument {
  public:
    using LogLine = std::function<void(const std::string&)>;

    // Addresses on the bus come from `nextAddress`, which the instruments of a bus share.
    UmockdevInstrument(UMockdevTestbed* testbed, DeviceIdentity identity,
                       std::unique_ptr<UsbInstrument> model, LogLine log,
                       std::function<std::uint8_t()> nextAddress);
    ~UmockdevInstrument();
    UmockdevInstrument(const UmockdevInstrument&) = delete;
    UmockdevInstrument& operator=(const UmockdevInstrument&) = delete;

    // Onto the bus at the next free address, or off it: transfers in flight fail as after a
    // disconnect, later ones find no device, and udev hears of it.
    void plug();
    void unplug();
    bool present() const;

    // Completes the IN transfers that are due now; removal or return that the fault rules
    // schedule happens here too. Call it every few milliseconds.
    void pump();

    const DeviceIdentity& identity() const { return identity_; }
    std::string location() const { return sysfsName(identity_.bus, identity_.ports); }

  private:
    struct Urb {
        UMockdevIoctlClient* client = nullptr;  // owned reference
        UMockdevIoctlData* urb = nullptr;       // owned reference
        UMockdevIoctlData* buffer = nullptr;    // owned reference, or null for no data
    };

    static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
    static void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    bool handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, bool current);
    void reap(UMockdevIoctlClient* client, bool current);
    void discard(UMockdevIoctlClient* client);
    void dropClient(UMockdevIoctlClient* client);
    void completeReads(Millis now);  // with the lock held
    void dropDisconnected();         // with the lock held
    // A removal the fault rules asked for, once the last reply went out (or soon after).
    void removeWhenDelivered(std::unique_lock<std::mutex>& lock, Millis now);
    void failInFlight();  // with the lock held
    void unplugLocked(std::unique_lock<std::mutex>& lock);
    static void release(Urb& urb);

    UMockdevTestbed* testbed_;
    DeviceIdentity identity_;
    std::unique_ptr<UsbInstrument> model_;
    LogLine log_;
    std::string sysfsPath_;
    std::function<std::uint8_t()> nextAddress_;
    // A handler for each time on the bus; only the latest one's node is present.
    std::vector<UMockdevIoctlBase*> handlers_;

    mutable std::mutex mutex_;
    bool present_ = false;
    UMockdevIoctlBase* current_ = nullptr;  // the handler of the node now present
    Millis removedAt_ = 0;
    bool replugDue_ = false;
    std::optional<Millis> removalAskedAt_;
    std::deque<Urb> pendingReads_;
    std::deque<Urb> pendingWrites_;  // never taken; until cancelled
    std::deque<Urb> done_;
};

// The testbed and the instruments on it. The testbed's directory lives in TMPDIR; its
// environment (UMOCKDEV_DIR) is set in this process for the children to inherit.
class UmockdevBus {
  public:
    UmockdevBus();
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus&) = delete;
    UmockdevBus& operator=(const UmockdevBus&) = delete;

    UmockdevInstrument& add(DeviceIdentity identity, std::unique_ptr<UsbInstrument> model,
                            UmockdevInstrument::LogLine log);
    std::vector<std::unique_ptr<UmockdevInstrument>>& instruments() { return instruments_; }
    std::string rootDir() const;

  private:
    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<UmockdevInstrument>> instruments_;
    std::mutex addressMutex_;
    std::uint8_t lastAddress_ = 1;  // address 1 is the root hub's
};

}  // namespace qvsim::usb
