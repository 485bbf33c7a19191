#include "emulated_instrument.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "usb_descriptors.h"

namespace qvtest {
namespace {

using qvsim::usb::devpathOf;
using qvsim::usb::nodeName;

constexpr std::uint16_t kInstrumentVendor = 0x04D8;
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;

// Answering "nothing yet" at once would have libusb poll the device node in a tight loop.
constexpr auto kEmptyReapPause = std::chrono::milliseconds(1);

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Device descriptor followed by the one configuration: interface 0, vendor class, with an OUT
// and an IN endpoint.
Bytes descriptors(std::uint16_t vendorId, std::uint16_t productId, bool hasSerial, bool interrupt,
                  std::uint16_t maxPacket, bool inEndpoint = true, std::uint8_t pollMs = 0) {
    Bytes d = {18, 0x01};
    put16(d, 0x0200);                           // bcdUSB
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class, subclass, protocol, ep0 packet
    put16(d, vendorId);
    put16(d, productId);
    put16(d, 0x0100);  // bcdDevice
    d.insert(d.end(), {kStringManufacturer, kStringProduct,
                       static_cast<std::uint8_t>(hasSerial ? kStringSerial : 0), 1});
    const std::uint8_t type = interrupt || pollMs > 0 ? 0x03 : 0x02;
    const std::uint8_t interval = pollMs > 0 ? pollMs : interrupt ? 1 : 0;
    d.insert(d.end(), {9, 0x02});
    const std::uint8_t endpoints = inEndpoint ? 2 : 1;
    put16(d, static_cast<std::uint16_t>(9 + 9 + 7 * endpoints));  // wTotalLength
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 0x04, 0, 0, endpoints, 0xFF, 0x00, 0x00, 0});
    d.insert(d.end(), {7, 0x05, 0x01, type});
    put16(d, maxPacket);
    d.push_back(interval);
    if (inEndpoint) {
        d.insert(d.end(), {7, 0x05, 0x81, type});
        put16(d, maxPacket);
        d.push_back(interval);
    }
    return d;
}

Bytes hubDescriptors(std::uint16_t vendorId, std::uint16_t productId) {
    Bytes d = {18, 0x01};
    put16(d, 0x0200);
    d.insert(d.end(), {0x09, 0x00, 0x00, 64});
    put16(d, vendorId);
    put16(d, productId);
    put16(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    d.insert(d.end(), {9, 0x02});
    put16(d, 9 + 9 + 7);
    d.insert(d.end(), {1, 1, 0, 0xE0, 0});
    d.insert(d.end(), {9, 0x04, 0, 0, 1, 0x09, 0x00, 0x00, 0});
    d.insert(d.end(), {7, 0x05, 0x81, 0x03});
    put16(d, 1);
    d.push_back(12);
    return d;
}

// A device in umockdev's description format. Attribute values end in a newline, as the
// kernel's do.
std::string describe(const std::string& devpath, std::uint8_t bus, std::uint8_t address,
                     std::uint16_t vendorId, std::uint16_t productId, const std::string& serial,
                     const Bytes& descriptorBytes) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "%x/%x/100", vendorId, productId);
    std::string text = "P: " + devpath + "\n";
    text += "N: " + nodeName(bus, address) + "\n";
    text += "E: DEVNAME=/dev/" + nodeName(bus, address) + "\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: DRIVER=usb\n";
    text += "E: PRODUCT=" + std::string(ids) + "\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "E: BUSNUM=" + nodeName(bus, address).substr(8, 3) + "\n";
    text += "E: DEVNUM=" + nodeName(bus, address).substr(12, 3) + "\n";
    text += "A: busnum=" + std::to_string(bus) + "\\n\n";
    text += "A: devnum=" + std::to_string(address) + "\\n\n";
    text += "A: speed=12\\n\n";
    text += "A: bConfigurationValue=1\\n\n";
    text += "A: bNumConfigurations=1\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", vendorId);
    text += "A: idVendor=" + std::string(ids) + "\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", productId);
    text += "A: idProduct=" + std::string(ids) + "\\n\n";
    if (!serial.empty()) text += "A: serial=" + serial + "\\n\n";
    text += "H: descriptors=" + hex(descriptorBytes) + "\n";
    return text;
}

void addDescribed(UMockdevTestbed* testbed, const std::string& text) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev rejected the device: " + message);
    }
}

Bytes stringDescriptor(const std::string& text) {
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) put16(d, static_cast<std::uint8_t>(c));
    return d;
}

usbdevfs_urb& urbOf(UMockdevIoctlData* data) {
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

// The model's IN endpoint: a polled one ticks at its interval; otherwise it hands over a packet
// as soon as it is due, as a bulk endpoint does.
qvsim::usb::EndpointSetup endpointOf(const InstrumentSetup& setup) {
    qvsim::usb::EndpointSetup endpoint;
    if (setup.pollIntervalMs > 0) {
        endpoint.kind = qvsim::usb::EndpointSetup::Kind::Interrupt;
        endpoint.intervalMs = setup.pollIntervalMs;
    }
    endpoint.maxPacket = setup.maxPacket;
    return endpoint;
}

}  // namespace

std::string sysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    return qvsim::usb::sysfsName(bus, ports);
}

// ---- EmulatedInstrument ------------------------------------------------------------------------

EmulatedInstrument::EmulatedInstrument(UMockdevTestbed* testbed, const InstrumentSetup& setup,
                                       std::uint8_t address)
    : testbed_(testbed), setup_(setup), model_(firmware_, {}, endpointOf(setup)) {
    model_.plug(0);
    const std::string devpath = devpathOf(setup.bus, setup.ports);
    sysfsPath_ = "/sys" + devpath;
    deviceNode_ = "/dev/" + nodeName(setup.bus, address);
    addDescribed(
        testbed,
        describe(devpath, setup.bus, address, kInstrumentVendor, setup.productId, setup.serial,
                 descriptors(kInstrumentVendor, setup.productId, !setup.serial.empty(),
                             setup.interruptEndpoints, setup.maxPacket, setup.inEndpoint,
                             setup.pollIntervalMs)));
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedInstrument::onIoctl), this);
    g_signal_connect(handler_, "client-connected",
                     G_CALLBACK(&EmulatedInstrument::onClientConnected), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&EmulatedInstrument::onClientVanished),
                     this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, deviceNode_.c_str(), handler_, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the ioctl handler: " + message);
    }
}

EmulatedInstrument::~EmulatedInstrument() {
    // The testbed may outlive this object; its handler must not call back into it.
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Urb& urb : pendingReads_) release(urb);
    for (Urb& urb : pendingWrites_) release(urb);
    for (Urb& urb : cancelled_) release(urb);
    for (Urb& urb : done_) release(urb);
}

void EmulatedInstrument::release(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    if (urb.client) g_object_unref(urb.client);
    urb = Urb{};
}

qvsim::usb::Millis EmulatedInstrument::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count();
}

void EmulatedInstrument::queueAnswer(Bytes bytes, Millis due) {
    lastAnswerDue_ = std::max(due, lastAnswerDue_);
    model_.sendUnasked(std::move(bytes), lastAnswerDue_);
}

void EmulatedInstrument::scriptReply(const Bytes& reply, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_.push_back({reply, delayMs, {}, 0});
}

void EmulatedInstrument::scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_.push_back({first, 0, second, gapMs});
}

void EmulatedInstrument::sendUnaskedBeforeNextWrite(const Bytes& report, int leadMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeNextWrite_ = Answer{report, leadMs, {}, 0};
}

void EmulatedInstrument::sendUnasked(const Bytes& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueAnswer(reply, nowMs());
    answerPendingReads();
    changed_.notify_all();
}

void EmulatedInstrument::limitWrites(std::uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.limitWrites(bytes);
}

void EmulatedInstrument::holdWrites(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.holdWrites(held);
}

void EmulatedInstrument::holdCancels(bool held) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelsHeld_ = held;
        if (held) return;
        while (!cancelled_.empty()) {
            done_.push_back(cancelled_.front());
            cancelled_.pop_front();
        }
    }
    changed_.notify_all();
}

std::vector<Bytes> EmulatedInstrument::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::size_t EmulatedInstrument::transfersSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urbTypes_.size();
}

std::size_t EmulatedInstrument::controlRequestsSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controlRequests_;
}

std::size_t EmulatedInstrument::cancelsSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

std::size_t EmulatedInstrument::pendingReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingReads_.size();
}

std::vector<std::uint8_t> EmulatedInstrument::urbTypesSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urbTypes_;
}

int EmulatedInstrument::claims() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claims_;
}

int EmulatedInstrument::releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}

int EmulatedInstrument::openClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_;
}

bool EmulatedInstrument::waitForPendingRead(int timeoutMs, std::size_t reports) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, reports] {
        return !pendingReads_.empty() && reports_.size() >= reports;
    });
}

bool EmulatedInstrument::waitForPendingWrite(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return !pendingWrites_.empty(); });
}

void EmulatedInstrument::unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        // What the kernel does to transfers in flight when a device goes away.
        for (std::deque<Urb>* pending : {&pendingReads_, &pendingWrites_}) {
            while (!pending->empty()) {
                Urb urb = pending->front();
                pending->pop_front();
                urbOf(urb.urb).status = -ESHUTDOWN;
                urbOf(urb.urb).actual_length = 0;
                done_.push_back(urb);
            }
        }
    }
    changed_.notify_all();
    umockdev_testbed_uevent(testbed_, sysfsPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysfsPath_.c_str());
}

gboolean EmulatedInstrument::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                     gpointer self) {
    return static_cast<EmulatedInstrument*>(self)->handleIoctl(client);
}

void EmulatedInstrument::onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*,
                                           gpointer self) {
    auto* instrument = static_cast<EmulatedInstrument*>(self);
    std::lock_guard<std::mutex> lock(instrument->mutex_);
    ++instrument->clients_;
}

void EmulatedInstrument::onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
    auto* instrument = static_cast<EmulatedInstrument*>(self);
    std::lock_guard<std::mutex> lock(instrument->mutex_);
    --instrument->clients_;
}

bool EmulatedInstrument::handleIoctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(client);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client);
            return true;
        case USBDEVFS_DISCARDURB:
            discard(client);
            return true;
        case USBDEVFS_GET_CAPABILITIES: {
            GError* error = nullptr;
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(__u32), &error);
            if (caps == nullptr) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return true;
            }
            *reinterpret_cast<__u32*>(caps->data) =
                USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            g_object_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            bool gone;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                gone = gone_;
                if (!gone) ++(request == USBDEVFS_CLAIMINTERFACE ? claims_ : releases_);
            }
            umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            return true;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the interface.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

void EmulatedInstrument::submit(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    Urb urb;
    urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb.urb == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb& request = urbOf(urb.urb);
    if (request.buffer_length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                 request.buffer_length, &error);
        if (urb.buffer == nullptr) {
            g_clear_error(&error);
            g_object_unref(urb.urb);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    urb.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));

    std::unique_lock<std::mutex> lock(mutex_);
    if (gone_) {
        lock.unlock();
        release(urb);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    request.status = 0;
    request.actual_length = 0;
    // What fell due before this submission completes before it.
    answerPendingReads();
    if (request.type == USBDEVFS_URB_TYPE_CONTROL) {
        ++controlRequests_;
        answerControl(urb);
        done_.push_back(urb);
    } else if (request.endpoint == 0x01) {
        urbTypes_.push_back(request.type);
        const std::size_t length = static_cast<std::size_t>(request.buffer_length);
        const Millis now = nowMs();
        const auto outcome = model_.write(urb.buffer ? urb.buffer->data : nullptr, length, now);
        if (!outcome.taken) {
            pendingWrites_.push_back(urb);
        } else {
            if (beforeNextWrite_) {
                // Sent before the report arrived: the host may have it before the write completes.
                model_.sendUnasked(std::move(beforeNextWrite_->bytes),
                                   now - beforeNextWrite_->delayMs);
                beforeNextWrite_.reset();
                answerPendingReads();
            }
            Bytes report(urb.buffer ? urb.buffer->data : nullptr,
                         urb.buffer ? urb.buffer->data + length : nullptr);
            request.actual_length = static_cast<int>(outcome.accepted);
            done_.push_back(urb);
            // A network write is taken without an answer; any other report is a request.
            const bool networkWrite =
                qvsim::usb::kindOf(report) == qvsim::usb::ReportKind::NetworkWrite;
            reports_.push_back(std::move(report));
            if (!networkWrite && !scripted_.empty()) {
                Answer answer = std::move(scripted_.front());
                scripted_.pop_front();
                const Millis due = now + answer.delayMs;
                queueAnswer(std::move(answer.bytes), due);
                if (answer.rest) queueAnswer(std::move(*answer.rest), due + answer.restGapMs);
            }
        }
    } else if (request.endpoint == 0x81) {
        urbTypes_.push_back(request.type);
        pendingReads_.push_back(urb);
    } else {
        lock.unlock();
        release(urb);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    answerPendingReads();
    lock.unlock();
    changed_.notify_all();
    umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedInstrument::answerPendingReads() {
    const Millis now = nowMs();
    while (!pendingReads_.empty()) {
        std::optional<Bytes> packet = model_.read(now);
        if (!packet) return;
        Urb urb = pendingReads_.front();
        pendingReads_.pop_front();
        usbdevfs_urb& request = urbOf(urb.urb);
        const std::size_t room = static_cast<std::size_t>(request.buffer_length);
        const std::size_t length = std::min(room, packet->size());
        if (length > 0) std::memcpy(urb.buffer->data, packet->data(), length);
        request.actual_length = static_cast<int>(length);
        request.status = packet->size() > room ? -EOVERFLOW : 0;
        done_.push_back(urb);
    }
    model_.noReadWaiting(now);
}

void EmulatedInstrument::answerControl(Urb& urb) {
    usbdevfs_urb& request = urbOf(urb.urb);
    if (urb.buffer == nullptr || request.buffer_length < 8) {
        request.status = -EPIPE;
        return;
    }
    const std::uint8_t* setup = urb.buffer->data;
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const std::uint16_t wanted = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    Bytes answer;
    if (setup[0] == 0x80 && setup[1] == 0x06 && (value >> 8) == 0x03) {
        switch (value & 0xFF) {
            case 0:
                answer = {4, 0x03, 0x09, 0x04};
                break;
            case kStringManufacturer:
                answer = stringDescriptor("Instrument maker");
                break;
            case kStringProduct:
                answer = stringDescriptor("Instrument");
                break;
            case kStringSerial:
                if (!setup_.serial.empty()) answer = stringDescriptor(setup_.serial);
                break;
        }
    }
    if (answer.empty()) {
        request.status = -EPIPE;
        return;
    }
    const std::size_t room = static_cast<std::size_t>(request.buffer_length) - 8;
    const std::size_t length = std::min({answer.size(), room, static_cast<std::size_t>(wanted)});
    std::memcpy(urb.buffer->data + 8, answer.data(), length);
    request.actual_length = static_cast<int>(length);
}

void EmulatedInstrument::reap(UMockdevIoctlClient* client) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!gone_) answerPendingReads();
    const auto found = std::find_if(done_.begin(), done_.end(),
                                    [client](const Urb& urb) { return urb.client == client; });
    if (found == done_.end()) {
        const bool gone = gone_;
        lock.unlock();
        if (!gone) std::this_thread::sleep_for(kEmptyReapPause);
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        return;
    }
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
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot);
    release(urb);
}

void EmulatedInstrument::discard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto matches = [&](const Urb& urb) {
        return urb.client == client && urb.urb->client_addr == address;
    };
    std::deque<Urb>* pending = &pendingReads_;
    auto found = std::find_if(pending->begin(), pending->end(), matches);
    if (found == pending->end()) {
        pending = &pendingWrites_;
        found = std::find_if(pending->begin(), pending->end(), matches);
    }
    if (found == pending->end()) {
        lock.unlock();
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    Urb urb = *found;
    pending->erase(found);
    ++cancels_;
    urbOf(urb.urb).status = -ENOENT;
    urbOf(urb.urb).actual_length = 0;
    (cancelsHeld_ ? cancelled_ : done_).push_back(urb);
    lock.unlock();
    changed_.notify_all();
    umockdev_ioctl_client_complete(client, 0, 0);
}

// ---- EmulatedBus -------------------------------------------------------------------------------

EmulatedBus::EmulatedBus() {
    // Without the preloaded library the testbed would not stand between libusb and the real
    // devices of the machine.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        throw std::runtime_error("the USB tests must run under umockdev-wrapper");
    }
    testbed_ = umockdev_testbed_new();
}

EmulatedBus::~EmulatedBus() {
    instruments_.clear();
    if (testbed_) g_object_unref(testbed_);
}

std::uint8_t EmulatedBus::nextAddress(std::uint8_t bus) {
    // Address 1 belongs to the root hub.
    if (nextAddress_[bus] == 0) nextAddress_[bus] = 2;
    return nextAddress_[bus]++;
}

EmulatedInstrument& EmulatedBus::add(const InstrumentSetup& setup) {
    instruments_.push_back(
        std::make_unique<EmulatedInstrument>(testbed_, setup, nextAddress(setup.bus)));
    return *instruments_.back();
}

void EmulatedBus::addHub(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    const std::uint8_t address = nextAddress(bus);
    addDescribed(testbed_, describe(devpathOf(bus, ports), bus, address, 0x1D6B, 0x0002, "",
                                    hubDescriptors(0x1D6B, 0x0002)));
}

void EmulatedBus::addForeignDevice(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                                   std::uint16_t vendorId, std::uint16_t productId) {
    const std::uint8_t address = nextAddress(bus);
    addDescribed(testbed_, describe(devpathOf(bus, ports), bus, address, vendorId, productId, "",
                                    descriptors(vendorId, productId, false, false, 64)));
}

}  // namespace qvtest
