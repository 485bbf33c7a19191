/*
 * Builds instruments and other devices on a umockdev testbed and gives tests a thread-safe handle
 * on each instrument. A test's call goes through EmulatedInstrument, which takes the carrier's
 * lock before it touches the reply script, the counters or the endpoint model. The carrier calls
 * back into the same Controls object with that lock held, so one lock covers both directions.
 * EmulatedBus owns the testbed and the instruments, and numbers the devices on each bus. The bus
 * has to outlive every instrument reference it hands out.
 */
#include "emulated_instrument.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "usb_descriptors.h"

namespace qvtest {
namespace {

using qvsim::usb::DeviceIdentity;
using qvsim::usb::EndpointSetup;

void addDescribed(UMockdevTestbed* testbed, const std::string& text) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        // Copied before g_clear_error frees the GError that owns the text.
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev rejected the device: " + message);
    }
}

// A polling interval alone is enough: pollIntervalMs = 4 gives interrupt endpoints even with
// interruptEndpoints false.
bool interruptOf(const InstrumentSetup& setup) {
    return setup.interruptEndpoints || setup.pollIntervalMs > 0;
}

DeviceIdentity identityOf(const InstrumentSetup& setup) {
    DeviceIdentity identity;
    identity.productId = setup.productId;
    identity.serial = setup.serial;
    identity.bus = setup.bus;
    identity.ports = setup.ports;
    // interruptOut defaults to true, so it counts only once the setup asks for interrupt
    // endpoints; a default setup stays bulk.
    identity.outKind = interruptOf(setup) && setup.interruptOut ? EndpointSetup::Kind::Interrupt
                                                                : EndpointSetup::Kind::Bulk;
    identity.inEndpoint = setup.inEndpoint;
    return identity;
}

// The model's IN endpoint: an interrupt one ticks at its polling interval; a bulk one hands
// over a packet as soon as it is due.
EndpointSetup endpointOf(const InstrumentSetup& setup) {
    EndpointSetup endpoint;
    if (interruptOf(setup)) {
        endpoint.kind = EndpointSetup::Kind::Interrupt;
        // An interval of 0 with interruptEndpoints set becomes 1 ms, while 4 stays 4.
        endpoint.intervalMs = setup.pollIntervalMs > 0 ? setup.pollIntervalMs : 1;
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
    : setup_(setup) {
    auto model = std::make_unique<qvsim::usb::UsbInstrument>(firmware_, qvsim::usb::UsbFaultPlan{},
                                                             endpointOf(setup));
    // The script must be attached before the model is moved into the carrier, as the local pointer
    // is null afterwards. The move leaves the model itself where it is on the heap.
    controls_.script.attach(*model);
    carrier_ = std::make_unique<qvsim::usb::UmockdevInstrument>(
        testbed, identityOf(setup), std::move(model), nullptr, [address] { return address; },
        &controls_);
    carrier_->plug();
    // Kept as a copy, so deviceNode() can return a reference without taking the lock.
    deviceNode_ = carrier_->deviceNode();
}

EmulatedInstrument::~EmulatedInstrument() = default;

// Runs with the carrier's lock already held, so it takes none. A cancel is counted whether or not
// it is then held.
bool EmulatedInstrument::Controls::holdCancel() {
    ++cancels;
    return cancelsHeld;
}

void EmulatedInstrument::scriptReply(const Bytes& reply, int delayMs) {
    auto lock = carrier_->lock();
    controls_.script.scriptReply(reply, delayMs);
}

void EmulatedInstrument::scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) {
    auto lock = carrier_->lock();
    controls_.script.scriptSplitReply(first, second, gapMs);
}

void EmulatedInstrument::sendUnaskedBeforeNextWrite(const Bytes& report, int leadMs) {
    auto lock = carrier_->lock();
    controls_.script.sendUnaskedBeforeNextWrite(report, leadMs);
}

void EmulatedInstrument::sendUnasked(const Bytes& reply) {
    auto lock = carrier_->lock();
    controls_.script.sendUnasked(reply, carrier_->nowMs());
    // Done under the same lock as the queuing, so a read that is already pending need not wait for
    // the host's next submit or reap.
    carrier_->completeDueLocked();
}

void EmulatedInstrument::limitWrites(std::uint32_t bytes) {
    auto lock = carrier_->lock();
    carrier_->model().limitWrites(bytes);
}

void EmulatedInstrument::holdWrites(bool held) {
    auto lock = carrier_->lock();
    carrier_->model().holdWrites(held);
}

void EmulatedInstrument::holdCancels(bool held) {
    auto lock = carrier_->lock();
    controls_.cancelsHeld = held;
    if (!held) carrier_->releaseHeldCancelsLocked();
}

// The count is ignored: reports(3) after one write returns one report. The result is a copy made
// under the lock, so later writes do not change it.
std::vector<Bytes> EmulatedInstrument::reports(std::size_t) const {
    auto lock = carrier_->lock();
    return controls_.script.reports();
}

std::size_t EmulatedInstrument::transfersSeen() const {
    auto lock = carrier_->lock();
    return controls_.urbTypes.size();
}

std::size_t EmulatedInstrument::controlRequestsSeen() const {
    auto lock = carrier_->lock();
    return controls_.controlRequests;
}

std::size_t EmulatedInstrument::cancelsSeen() const {
    auto lock = carrier_->lock();
    return controls_.cancels;
}

std::size_t EmulatedInstrument::pendingReads() const {
    auto lock = carrier_->lock();
    return carrier_->pendingReadsLocked();
}

std::vector<std::uint8_t> EmulatedInstrument::urbTypesSeen() const {
    auto lock = carrier_->lock();
    return controls_.urbTypes;
}

// A running total, as is releases(): the two are equal once each claim has been given back.
// openClients() instead goes up and down.
int EmulatedInstrument::claims() const {
    auto lock = carrier_->lock();
    return controls_.claims;
}

int EmulatedInstrument::releases() const {
    auto lock = carrier_->lock();
    return controls_.releases;
}

int EmulatedInstrument::openClients() const {
    auto lock = carrier_->lock();
    return controls_.clients;
}

bool EmulatedInstrument::waitForPendingRead(int timeoutMs, std::size_t reports) const {
    auto lock = carrier_->lock();
    // The condition runs with the lock held, so it reads the state directly instead of calling the
    // locking accessors. With reports = 1, a read pending since the open does not end the wait
    // until a report has arrived too.
    return carrier_->waitLocked(lock, timeoutMs, [this, reports] {
        return carrier_->pendingReadsLocked() > 0 && controls_.script.reports().size() >= reports;
    });
}

bool EmulatedInstrument::waitForPendingWrite(int timeoutMs) const {
    auto lock = carrier_->lock();
    return carrier_->waitLocked(lock, timeoutMs,
                                [this] { return carrier_->pendingWritesLocked() > 0; });
}

void EmulatedInstrument::unplug() { carrier_->unplug(); }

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
    // The carriers were given the raw testbed pointer, so they go before the testbed is released;
    // left to member destruction, they would go after it.
    instruments_.clear();
    if (testbed_) g_object_unref(testbed_);
}

// Each bus counts separately, and 0 means not used yet: the first device on bus 1 gets 2, the next
// 3. Hubs and foreign devices draw from the same counter as instruments.
std::uint8_t EmulatedBus::nextAddress(std::uint8_t bus) {
    // Address 1 belongs to the root hub.
    if (nextAddress_[bus] == 0) nextAddress_[bus] = 2;
    return nextAddress_[bus]++;
}

EmulatedInstrument& EmulatedBus::add(const InstrumentSetup& setup) {
    instruments_.push_back(
        std::make_unique<EmulatedInstrument>(testbed_, setup, nextAddress(setup.bus)));
    // The vector holds pointers, so this reference stays valid when later additions make it grow.
    return *instruments_.back();
}

void EmulatedBus::addHub(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    addDescribed(testbed_, qvsim::usb::describeHub(bus, ports, nextAddress(bus)));
}

void EmulatedBus::addForeignDevice(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                                   std::uint16_t vendorId, std::uint16_t productId) {
    DeviceIdentity device;
    device.vendorId = vendorId;
    device.productId = productId;
    device.bus = bus;
    device.ports = ports;
    // Only described to the testbed: no EmulatedInstrument is made for it, so it has no script or
    // counters.
    addDescribed(testbed_, qvsim::usb::describeDevice(device, EndpointSetup{}, nextAddress(bus)));
}

}  // namespace qvtest
