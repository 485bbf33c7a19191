/*
 * Answers the usbfs ioctls that programs make on one emulated instrument's device node, with a
 * UsbInstrument model supplying the data. A submitted URB passes through carry() into a pending
 * queue or straight to done_, where reap() finds it for the client that sent it. Reads are filled
 * from the model whenever a submission, a reap or pump() comes by, and the same steps carry out a
 * removal that is due. mutex_ guards the queues, the claim and the presence state; it is released
 * around the testbed calls that add or remove the device, and before a client's ioctl is
 * completed.
 */
#include "umockdev_instrument.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qvsim::usb {
namespace {

// How long a removal waits for the host to read the last reply.
constexpr Millis kRemovalGraceMs = 50;

// Answering "nothing yet" at once would have libusb poll the device node in a tight loop.
constexpr auto kEmptyReapPause = std::chrono::milliseconds(1);

// Views resolved ioctl data as the URB it holds; data must have been resolved with at least
// sizeof(usbdevfs_urb). The reference points into that block, so it is valid only while the URB's
// data is referenced.
usbdevfs_urb& urbOf(UMockdevIoctlData* data) {
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// Ends a client's ioctl with the usual convention: result 0 and error 0 for success, result -1 and
// an errno value for failure. Callers here have released mutex_ first.
void complete(UMockdevIoctlClient* client, int result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace

// Only stores its parts; the device appears on the testbed with plug(). The path is built from the
// member identity_, because the parameter has been moved from by then. Null hooks fall back to
// noHooks_, so hooks_ is used without a null check.
UmockdevInstrument::UmockdevInstrument(UMockdevTestbed* testbed, DeviceIdentity identity,
                                       std::unique_ptr<UsbInstrument> model, LogLine log,
                                       std::function<std::uint8_t()> nextAddress, Hooks* hooks)
    : testbed_(testbed),
      identity_(std::move(identity)),
      model_(std::move(model)),
      log_(std::move(log)),
      sysfsPath_("/sys" + devpathOf(identity_.bus, identity_.ports)),
      nextAddress_(std::move(nextAddress)),
      hooks_(hooks ? hooks : &noHooks_) {}

// Each successful plug() added one handler to handlers_, and those of earlier nodes are kept until
// here, so a client of a removed node can still reap through them.
UmockdevInstrument::~UmockdevInstrument() {
    // The testbed may outlive this object; its handlers must not call back into it.
    for (UMockdevIoctlBase* base : handlers_) {
        g_signal_handlers_disconnect_by_data(base, this);
        g_object_unref(base);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<Urb>* queue : {&pendingReads_, &pendingWrites_, &heldCancels_, &done_}) {
        for (Urb& urb : *queue) release(urb);
    }
    releaseClaimLocked();
}

// Milliseconds since epoch_ on the steady clock, so a change of the system time cannot shift a
// grace period or a replug delay.
Millis UmockdevInstrument::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 epoch_)
        .count();
}

// Returns a copy made under the lock, since plug() rewrites the string. After a removal it still
// names the last node.
std::string UmockdevInstrument::deviceNode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceNode_;
}

// The caller holds mutex_. Waiters are woken even when the device is absent, so that they test
// their condition again.
void UmockdevInstrument::completeDueLocked() {
    if (present_) completeReads(nowMs());
    changed_.notify_all();
}

// Hands over the cancelled URBs that discard() set aside, oldest first. Their status is already
// -ENOENT, so they only need to become reapable. The caller holds mutex_.
void UmockdevInstrument::releaseHeldCancelsLocked() {
    while (!heldCancels_.empty()) {
        done_.push_back(heldCancels_.front());
        heldCancels_.pop_front();
    }
    changed_.notify_all();
}

// The mutex is released while waiting and held again whenever done is evaluated, so done may read
// guarded state but must not lock. On timeout the result is whatever done returns then.
bool UmockdevInstrument::waitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs,
                                    const std::function<bool()>& done) const {
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

// Drops the references one URB entry holds. Entries are copied between queues without taking new
// references, so just one copy may be released; clearing this one makes a second release of it do
// nothing.
void UmockdevInstrument::release(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    if (urb.client) g_object_unref(urb.client);
    urb = Urb{};
}

bool UmockdevInstrument::present() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

void UmockdevInstrument::plug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // plugging_ covers the stretch where the lock is released: a second caller returns here
        // instead of adding the device twice.
        if (present_ || plugging_) return;
        plugging_ = true;
    }
    // umockdev is called without the lock: its ioctl thread may be waiting for it meanwhile.
    // A device that comes back gets a new address, as on a real bus.
    const std::uint8_t address = nextAddress_();
    GError* error = nullptr;
    const std::string text = describeDevice(identity_, model_->endpoint(), address);
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev rejected the device: " + message);
    }
    UMockdevIoctlBase* base = umockdev_ioctl_base_new();
    // The signals are connected before the handler is attached to the node, so the first ioctl
    // already finds them.
    g_signal_connect(base, "handle-ioctl", G_CALLBACK(&UmockdevInstrument::onIoctl), this);
    g_signal_connect(base, "client-connected", G_CALLBACK(&UmockdevInstrument::onClientConnected),
                     this);
    g_signal_connect(base, "client-vanished", G_CALLBACK(&UmockdevInstrument::onClientVanished),
                     this);
    const std::string node = "/dev/" + nodeName(identity_.bus, address);
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), base, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(base);
        throw std::runtime_error("cannot attach the ioctl handler: " + message);
    }
    bool again;
    {
        // Handler, node name and flags change under one lock, so an ioctl sees the device either
        // wholly present or not at all. Clearing replugDue_ keeps pump() from plugging it again.
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.push_back(base);
        again = handlers_.size() > 1;
        current_ = base;
        deviceNode_ = node;
        present_ = true;
        plugging_ = false;
        replugDue_ = false;
        model_->plug(nowMs());
    }
    // More than one handler means the device was here before; only such a return sends this "add"
    // uevent.
    if (again) umockdev_testbed_uevent(testbed_, sysfsPath_.c_str(), "add");
    if (log_) log_("usb:" + location() + " plugged in as " + node);
}

void UmockdevInstrument::failInFlight() {
    // What the kernel does to transfers in flight when a device goes away.
    for (std::deque<Urb>* pending : {&pendingReads_, &pendingWrites_}) {
        // The URBs are finished, not dropped: they move to done_ so that their clients can still
        // reap them and learn of the removal.
        while (!pending->empty()) {
            Urb urb = pending->front();
            pending->pop_front();
            urbOf(urb.urb).status = -ESHUTDOWN;
            urbOf(urb.urb).actual_length = 0;
            done_.push_back(urb);
        }
    }
}

// Called with the lock held and returns with it held, but releases it for the testbed calls.
// Callers must therefore look up iterators and guarded state afresh afterwards. A call for an
// absent device does nothing.
void UmockdevInstrument::unplugLocked(std::unique_lock<std::mutex>& lock) {
    if (!present_) return;
    // All state changes come before the lock is released, so an ioctl arriving during the testbed
    // calls already finds the device gone.
    present_ = false;
    current_ = nullptr;
    // A leftover request would remove the device again soon after it is plugged back.
    removalAskedAt_.reset();
    removedAt_ = nowMs();
    // A delay of 0 means no automatic return; the device then stays away until plug() is called.
    replugDue_ = model_->faults().replugAfterMs() > 0;
    releaseClaimLocked();  // a device plugged back is claimed afresh
    failInFlight();
    changed_.notify_all();
    lock.unlock();
    // The uevent goes out while the device's sysfs entry still exists; the next call deletes it.
    umockdev_testbed_uevent(testbed_, sysfsPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysfsPath_.c_str());
    if (log_) log_("usb:" + location() + " removed");
    lock.lock();
}

void UmockdevInstrument::unplug() {
    std::unique_lock<std::mutex> lock(mutex_);
    unplugLocked(lock);
}

// The periodic step, for work that no ioctl triggers. While present, it fills reads and carries
// out a due removal; while absent, it brings the device back. Removed at 2000 with a replug delay
// of 500, the device returns at the first pump at 2500 or later.
void UmockdevInstrument::pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    const Millis now = nowMs();
    if (present_) {
        completeReads(now);
        removeWhenDelivered(lock, now);
        return;
    }
    if (replugDue_ && now - removedAt_ >= model_->faults().replugAfterMs()) {
        // plug() takes mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        plug();
    }
}

void UmockdevInstrument::dropDisconnected() {
    // A program that ended leaves its URBs behind; they go with its device node, as the
    // kernel discards them on close, and do not take what later programs are owed.
    for (std::deque<Urb>* queue : {&pendingReads_, &pendingWrites_, &heldCancels_, &done_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (umockdev_ioctl_client_get_connected(it->client)) {
                ++it;
                continue;
            }
            release(*it);
            it = queue->erase(it);
        }
    }
}

// Pairs waiting reads with the model's packets, oldest read first, until one side runs out. The
// model is asked for a packet only when a read is there to take it. The caller holds mutex_.
void UmockdevInstrument::completeReads(Millis now) {
    // Must come first, or a read left by an ended program would swallow a packet meant for the
    // next one.
    dropDisconnected();
    while (!pendingReads_.empty()) {
        std::optional<Bytes> packet = model_->read(now);
        if (!packet) return;
        Urb urb = pendingReads_.front();
        pendingReads_.pop_front();
        usbdevfs_urb& request = urbOf(urb.urb);
        // A packet larger than the buffer is cut and its rest is lost: 64 bytes into a buffer of
        // 16 give actual_length 16 and status -EOVERFLOW.
        const std::size_t room = static_cast<std::size_t>(request.buffer_length);
        const std::size_t length = std::min(room, packet->size());
        if (length > 0) std::memcpy(urb.buffer->data, packet->data(), length);
        request.actual_length = static_cast<int>(length);
        request.status = packet->size() > room ? -EOVERFLOW : 0;
        done_.push_back(urb);
    }
    // Reached only when no read is left waiting; when the model runs out of packets first, the
    // loop returns before this.
    model_->noReadWaiting(now);
}

// Carries out a removal that a write asked for. It happens at once if the model holds no packets,
// else after the grace period: asked at 1000 with packets held throughout, the device goes at the
// first call at 1050 or later. It may release the lock for a while, as unplugLocked() does.
void UmockdevInstrument::removeWhenDelivered(std::unique_lock<std::mutex>& lock, Millis now) {
    if (!removalAskedAt_) return;
    if (model_->holdsPackets() && now - *removalAskedAt_ < kRemovalGraceMs) return;
    unplugLocked(lock);
}

gboolean UmockdevInstrument::onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client,
                                     gpointer self) {
    return static_cast<UmockdevInstrument*>(self)->handleIoctl(base, client);
}

void UmockdevInstrument::onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*,
                                           gpointer self) {
    auto* instrument = static_cast<UmockdevInstrument*>(self);
    std::lock_guard<std::mutex> lock(instrument->mutex_);
    instrument->hooks_->clientConnected();
}

void UmockdevInstrument::onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                          gpointer self) {
    static_cast<UmockdevInstrument*>(self)->dropClient(client);
}

// Compares client pointers instead of asking whether they are connected, so it removes just this
// client's URBs, finished ones included, from all four queues.
void UmockdevInstrument::dropClient(UMockdevIoctlClient* client) {
    // A closed device node takes its URBs with it, as the kernel discards them on close.
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_->clientVanished();
    // Closing the node, or the end of its process, releases what it claimed.
    if (claimHolder_ == client) releaseClaimLocked();
    for (std::deque<Urb>* queue : {&pendingReads_, &pendingWrites_, &heldCancels_, &done_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->client != client) {
                ++it;
                continue;
            }
            release(*it);
            it = queue->erase(it);
        }
    }
}

// Returns true on every path, which tells umockdev the ioctl is handled, so each path has to
// complete the client exactly once.
bool UmockdevInstrument::handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
    bool current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A client of an earlier node comes in through that node's old handler, so it is not
        // current even when the device has been plugged back.
        current = present_ && base == current_;
    }
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(client, current);
            return true;
        // Both forms are answered without waiting for a transfer: with nothing finished, the
        // client gets EAGAIN. Reaping is allowed on a removed device too, as the capabilities
        // below announce.
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, current);
            return true;
        case USBDEVFS_DISCARDURB:
            // Does not need current: a removal has already moved the pending URBs to done_, so a
            // late discard finds nothing and gets EINVAL.
            discard(client);
            return true;
        case USBDEVFS_GET_CAPABILITIES: {
            GError* error = nullptr;
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(__u32), &error);
            if (caps == nullptr) {
                g_clear_error(&error);
                complete(client, -1, EFAULT);
                return true;
            }
            *reinterpret_cast<__u32*>(caps->data) =
                USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            g_object_unref(caps);
            complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
            claim(client, current, request == USBDEVFS_CLAIMINTERFACE);
            return true;
        // Accepted without any effect on the model; only the device's presence decides the answer.
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            complete(client, current ? 0 : -1, current ? 0 : ENODEV);
            return true;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the interface.
            complete(client, -1, current ? ENODATA : ENODEV);
            return true;
        default:
            complete(client, -1, ENOTTY);
            return true;
    }
}

// Completing the ioctl with 0 means only that the URB was accepted. The outcome of the transfer is
// in the URB's status, which the client learns by reaping it.
void UmockdevInstrument::submit(UMockdevIoctlClient* client, bool current) {
    if (!current) {
        complete(client, -1, ENODEV);
        return;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    Urb urb;
    urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb.urb == nullptr) {
        g_clear_error(&error);
        complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb& request = urbOf(urb.urb);
    // A zero-length transfer has no buffer to resolve, so urb.buffer stays null and later code has
    // to allow for that.
    if (request.buffer_length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                 request.buffer_length, &error);
        if (urb.buffer == nullptr) {
            g_clear_error(&error);
            g_object_unref(urb.urb);
            complete(client, -1, EFAULT);
            return;
        }
    }
    // The queue entry needs its own reference, as the URB outlives this ioctl.
    urb.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));

    std::unique_lock<std::mutex> lock(mutex_);
    // current was determined under an earlier hold of the lock; the device may have gone since.
    if (!present_) {
        lock.unlock();
        release(urb);
        complete(client, -1, ENODEV);
        return;
    }
    if (request.type != USBDEVFS_URB_TYPE_CONTROL && request.endpoint != kOutEndpoint &&
        request.endpoint != kInEndpoint) {
        lock.unlock();
        release(urb);
        complete(client, -1, EINVAL);
        return;
    }
    // usbfs claims the interface of an endpoint for an open that has not; held by another
    // open, that fails.
    if (request.type != USBDEVFS_URB_TYPE_CONTROL) {
        if (claimedByAnotherLocked(client)) {
            lock.unlock();
            release(urb);
            complete(client, -1, EBUSY);
            return;
        }
        holdClaimLocked(client);
    }
    request.status = 0;
    request.actual_length = 0;
    const Millis now = nowMs();
    // What fell due before this submission completes before it.
    completeReads(now);
    carry(urb, now);
    // The write just carried may have made the model produce a reply, or the URB may itself be a
    // read that a waiting packet can fill.
    completeReads(now);
    removeWhenDelivered(lock, now);
    changed_.notify_all();
    lock.unlock();
    complete(client, 0, 0);
}

// Routes one accepted URB: control requests are answered at once, reads wait in pendingReads_ for
// completeReads(), and writes go to the model. The caller holds mutex_ and gives up its copy, as
// the queue entry now owns the references.
void UmockdevInstrument::carry(Urb& urb, Millis now) {
    usbdevfs_urb& request = urbOf(urb.urb);
    if (request.type == USBDEVFS_URB_TYPE_CONTROL) {
        hooks_->controlSubmitted();
        answerControl(urb);
        done_.push_back(urb);
        return;
    }
    hooks_->transferSubmitted(request.type);
    if (request.endpoint == kInEndpoint) {
        pendingReads_.push_back(urb);
        return;
    }
    const std::size_t length = static_cast<std::size_t>(request.buffer_length);
    const std::uint8_t* data = urb.buffer ? urb.buffer->data : nullptr;
    const UsbInstrument::WriteOutcome outcome = model_->write(data, length, now);
    if (outcome.removeNow) removalAskedAt_ = now;
    // A write the model does not take stays pending until it is discarded, the device is removed
    // or its client goes away.
    if (!outcome.taken) {
        pendingWrites_.push_back(urb);
        return;
    }
    request.actual_length = static_cast<int>(outcome.accepted);
    // A packet that crossed the report on its way may reach the host before the write completes.
    if (hooks_->reportArrived(now)) completeReads(now);
    done_.push_back(urb);
    hooks_->reportTaken(Bytes(data, data ? data + length : nullptr), now);
}

// A control buffer starts with the 8-byte setup packet and the data follows it. -EPIPE is how
// usbfs reports a stalled request, here one that is too short or that controlReply() does not
// answer.
void UmockdevInstrument::answerControl(Urb& urb) const {
    usbdevfs_urb& request = urbOf(urb.urb);
    if (urb.buffer == nullptr || request.buffer_length < 8) {
        request.status = -EPIPE;
        return;
    }
    const std::optional<Bytes> answer = controlReply(identity_, urb.buffer->data);
    if (!answer) {
        request.status = -EPIPE;
        return;
    }
    // buffer_length includes the setup packet, actual_length does not: with a buffer of 17 bytes,
    // an 18-byte answer is cut to 9 and actual_length is 9.
    const std::size_t room = static_cast<std::size_t>(request.buffer_length) - 8;
    const std::size_t length = std::min(answer->size(), room);
    std::memcpy(urb.buffer->data + 8, answer->data(), length);
    request.actual_length = static_cast<int>(length);
}

// Handles claim and release alike. Claiming again by the holder succeeds and changes nothing;
// releasing what nobody or another client holds gives EINVAL.
void UmockdevInstrument::claim(UMockdevIoctlClient* client, bool current, bool claimed) {
    if (!current) {
        complete(client, -1, ENODEV);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // usbfs: an interface is held by one open of the node; another open, in this program or
    // any other, is refused until the holder releases it or closes the node.
    if (claimedByAnotherLocked(client)) {
        lock.unlock();
        complete(client, -1, claimed ? EBUSY : EINVAL);
        return;
    }
    if (claimed) {
        holdClaimLocked(client);
    } else if (claimHolder_ == nullptr) {
        lock.unlock();
        complete(client, -1, EINVAL);
        return;
    } else {
        releaseClaimLocked();
    }
    hooks_->interfaceClaimed(claimed);
    lock.unlock();
    complete(client, 0, 0);
}

bool UmockdevInstrument::claimedByAnotherLocked(UMockdevIoctlClient* client) {
    // A holder that is gone holds nothing, even before its vanishing is heard of.
    if (claimHolder_ != nullptr && !umockdev_ioctl_client_get_connected(claimHolder_)) {
        releaseClaimLocked();
    }
    return claimHolder_ != nullptr && claimHolder_ != client;
}

// Callers check claimedByAnotherLocked() first, so a holder found here is the client itself. The
// reference keeps the holder's address from being reused by a new client, which would then pass
// for the holder.
void UmockdevInstrument::holdClaimLocked(UMockdevIoctlClient* client) {
    if (claimHolder_ == nullptr)
        claimHolder_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

void UmockdevInstrument::releaseClaimLocked() {
    if (claimHolder_ == nullptr) return;
    g_object_unref(claimHolder_);
    claimHolder_ = nullptr;
}

void UmockdevInstrument::reap(UMockdevIoctlClient* client, bool current) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Brings the state up to date first, so a packet that has just fallen due can be reaped by
    // this very call. A removal here also puts the failed URBs into done_.
    if (present_) {
        const Millis now = nowMs();
        completeReads(now);
        removeWhenDelivered(lock, now);
    }
    // done_ is shared by all clients; each gets its own URBs only, in the order they finished.
    const auto found = std::find_if(done_.begin(), done_.end(),
                                    [client](const Urb& urb) { return urb.client == client; });
    if (found == done_.end()) {
        lock.unlock();
        // Sleeps after the unlock, so other threads are not held up by an idle client.
        if (current) std::this_thread::sleep_for(kEmptyReapPause);
        complete(client, -1, current ? EAGAIN : ENODEV);
        return;
    }
    // Taken out of the queue before the unlock, so this call alone owns the entry and must release
    // it on both paths below.
    Urb urb = *found;
    done_.erase(found);
    lock.unlock();

    // The reap argument is where the client wants the address of its finished URB.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (slot == nullptr) {
        g_clear_error(&error);
        release(urb);
        complete(client, -1, EFAULT);
        return;
    }
    // Stored before the completion, since the client reads the address as soon as its ioctl
    // returns.
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    complete(client, 0, 0);
    g_object_unref(slot);
    release(urb);
}

void UmockdevInstrument::discard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Here the argument is itself the URB's address in the client's memory, not a pointer to a
    // structure, so it is read without resolving and compared with client_addr.
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto matches = [&](const Urb& urb) {
        return urb.client == client && urb.urb->client_addr == address;
    };
    for (std::deque<Urb>* pending : {&pendingReads_, &pendingWrites_}) {
        const auto found = std::find_if(pending->begin(), pending->end(), matches);
        if (found == pending->end()) continue;
        Urb urb = *found;
        pending->erase(found);
        // A cancelled URB is still owed to the client, which reaps it with -ENOENT. If the hooks
        // hold the cancel back, it becomes reapable only after releaseHeldCancelsLocked().
        urbOf(urb.urb).status = -ENOENT;
        urbOf(urb.urb).actual_length = 0;
        (hooks_->holdCancel() ? heldCancels_ : done_).push_back(urb);
        changed_.notify_all();
        lock.unlock();
        complete(client, 0, 0);
        return;
    }
    // The URB is unknown or has already finished; a finished one stays in done_ with its real
    // result.
    lock.unlock();
    complete(client, -1, EINVAL);
}

}  // namespace qvsim::usb
