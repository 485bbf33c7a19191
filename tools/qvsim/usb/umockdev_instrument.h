// One emulated instrument on a umockdev testbed: it appears in sysfs with its descriptors and
// gets a usbfs device node whose ioctls are answered here, the transfers carried to and from
// its UsbInstrument. URBs are handled as the kernel handles them: several may be submitted on
// an endpoint at once and complete in the order they were submitted, each is reaped once by
// the client that submitted it, a discarded one completes as cancelled, and those a client
// leaves behind when it closes the node are dropped. After a removal every ioctl on the old
// node finds no device; a device plugged back gets a new address and a new node. Its interface
// is held by the one open of the node that claimed it (explicitly, or by submitting a transfer):
// any other open, in the same program or another, is refused with EBUSY until the holder
// releases it, closes the node or ends.
//
// qvsim usb and the USB tests' fixture both carry their instruments' transfers with it. What
// only a test needs (counting, scripted replies, held cancels, waits) it adds through Hooks.
//
// The ioctls run on umockdev's thread; plugging, unplugging and pump() on the caller's. The
// instrument locks its own state, its model's and what its hooks keep.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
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

    // What a driver adds to the carrier. Each call is made with the instrument's lock held, on
    // whichever thread handles the event, so it may use model() and keep state of its own
    // under that lock.
    class Hooks {
      public:
        virtual ~Hooks() = default;
        virtual void clientConnected() {}
        virtual void clientVanished() {}
        // An interface claimed (or released) while the device is present.
        virtual void interfaceClaimed(bool /*claimed*/) {}
        virtual void controlSubmitted() {}
        // A transfer submitted on the OUT or the IN endpoint, of this usbfs URB type.
        virtual void transferSubmitted(std::uint8_t /*urbType*/) {}
        // The OUT endpoint took a report at `now`, its write not yet complete. True: a packet
        // was queued on the model here that crossed the report, and goes out first if it is due.
        virtual bool reportArrived(Millis /*now*/) { return false; }
        // The write of `report` completed at `now`; the replies it asks for may be queued here.
        virtual void reportTaken(const Bytes& /*report*/, Millis /*now*/) {}
        // The host discarded a pending transfer. True: the transfer stays with the device
        // (neither cancelled nor completed) until releaseHeldCancels().
        virtual bool holdCancel() { return false; }
    };

    // Addresses on the bus come from `nextAddress`, asked at each plug. `hooks`, if any,
    // outlives this object.
    UmockdevInstrument(UMockdevTestbed* testbed, DeviceIdentity identity,
                       std::unique_ptr<UsbInstrument> model, LogLine log,
                       std::function<std::uint8_t()> nextAddress, Hooks* hooks = nullptr);
    ~UmockdevInstrument();
    UmockdevInstrument(const UmockdevInstrument&) = delete;
    UmockdevInstrument& operator=(const UmockdevInstrument&) = delete;

    // Onto the bus at the next free address, or off it: transfers in flight fail as after a
    // disconnect, later ones find no device, and udev hears of it.
    void plug();
    void unplug();
    bool present() const;

    // Completes the IN transfers that are due now; removal or return that the fault rules
    // schedule happens here too. qvsim usb calls it every few milliseconds; without it, IN
    // transfers complete whenever the host submits or reaps one.
    void pump();

    const DeviceIdentity& identity() const { return identity_; }
    std::string location() const { return sysfsName(identity_.bus, identity_.ports); }
    const std::string& sysfsPath() const { return sysfsPath_; }
    std::string deviceNode() const;  // the node of the latest time on the bus

    // For a driver that works on the instrument beside its host (a test's controls): the lock
    // the hooks run under, and, with it held, the model, the time on the model's clock
    // (milliseconds since this object was made), IN transfers handed what fell due, and the
    // transfers waiting.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
    UsbInstrument& model() { return *model_; }
    Millis nowMs() const;
    void completeDueLocked();
    std::size_t pendingReadsLocked() const { return pendingReads_.size(); }
    std::size_t pendingWritesLocked() const { return pendingWrites_.size(); }
    // Hands back, as cancelled, the transfers that Hooks::holdCancel kept.
    void releaseHeldCancelsLocked();
    // Waits (at most timeoutMs) with the lock held until `done` holds; it is checked again
    // whenever a transfer is submitted or discarded, at a removal, after completeDueLocked()
    // and releaseHeldCancelsLocked(), and at changed().
    bool waitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs,
                    const std::function<bool()>& done) const;
    void changed() const { changed_.notify_all(); }

  private:
    struct Urb {
        UMockdevIoctlClient* client = nullptr;  // owned reference
        UMockdevIoctlData* urb = nullptr;       // owned reference
        UMockdevIoctlData* buffer = nullptr;    // owned reference, or null for no data
    };

    static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
    static void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
    static void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    bool handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, bool current);
    void carry(Urb& urb, Millis now);  // with the lock held: the submitted transfer's effect
    void answerControl(Urb& urb) const;
    void reap(UMockdevIoctlClient* client, bool current);
    void discard(UMockdevIoctlClient* client);
    void claim(UMockdevIoctlClient* client, bool current, bool claimed);
    bool claimedByAnotherLocked(UMockdevIoctlClient* client);
    void holdClaimLocked(UMockdevIoctlClient* client);
    void releaseClaimLocked();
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
    Hooks* hooks_;
    Hooks noHooks_;
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    // A handler for each time on the bus; only the latest one's node is present.
    std::vector<UMockdevIoctlBase*> handlers_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool present_ = false;
    bool plugging_ = false;
    UMockdevIoctlBase* current_ = nullptr;  // the handler of the node now present
    std::string deviceNode_;
    Millis removedAt_ = 0;
    bool replugDue_ = false;
    std::optional<Millis> removalAskedAt_;
    std::deque<Urb> pendingReads_;
    std::deque<Urb> pendingWrites_;  // never taken; until cancelled
    std::deque<Urb> heldCancels_;    // discarded while Hooks::holdCancel held them
    std::deque<Urb> done_;
    UMockdevIoctlClient* claimHolder_ = nullptr;  // owned reference: the open holding interface 0
};

}  // namespace qvsim::usb
