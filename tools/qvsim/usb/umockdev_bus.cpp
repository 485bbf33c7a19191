/*
 * Owns the umockdev testbed and the instruments plugged into it, giving them bus addresses through
 * a shared, locked counter.
 */
#include "umockdev_bus.h"

namespace qvsim::usb {

UmockdevBus::UmockdevBus() : testbed_(umockdev_testbed_new()) {}

UmockdevBus::~UmockdevBus() {
    // The instruments still use the testbed when they disconnect their handlers, so they go first.
    instruments_.clear();
    if (testbed_) g_object_unref(testbed_);
}

std::string UmockdevBus::rootDir() const {
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string text = dir ? dir : "";
    g_free(dir);
    return text;
}

UmockdevInstrument& UmockdevBus::add(DeviceIdentity identity, std::unique_ptr<UsbInstrument> model,
                                     UmockdevInstrument::LogLine log) {
    auto nextAddress = [this] {
        std::lock_guard<std::mutex> lock(addressMutex_);
        // The first call gives 2; after 127, the highest USB address, it wraps to 2.
        lastAddress_ = lastAddress_ >= 127 ? 2 : lastAddress_ + 1;
        return lastAddress_;
    };
    instruments_.push_back(std::make_unique<UmockdevInstrument>(
        testbed_, std::move(identity), std::move(model), std::move(log), nextAddress));
    instruments_.back()->plug();
    return *instruments_.back();
}

}  // namespace qvsim::usb
