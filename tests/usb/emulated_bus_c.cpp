// A C interface to the emulated USB bus, for the bindings' tests: a Python test loads it with
// ctypes (in a process run under umockdev-wrapper) and puts instruments on the bus before the
// library's first USB call, as the C++ tests do with EmulatedBus itself.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "emulated_instrument.h"

using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;

extern "C" {

// A new bus, or null when it cannot be made (not under umockdev-wrapper).
void* qvtest_bus_new() {
    try {
        return new EmulatedBus();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void qvtest_bus_free(void* bus) { delete static_cast<EmulatedBus*>(bus); }

// An instrument of this product on port `port` of bus 1; it lives as long as the bus.
void* qvtest_bus_add(void* bus, std::uint8_t port, std::uint16_t productId) {
    qvtest::InstrumentSetup setup;
    setup.ports = {port};
    setup.productId = productId;
    setup.serial = "SN1-" + std::to_string(port);
    return &static_cast<EmulatedBus*>(bus)->add(setup);
}

void qvtest_instrument_script_reply(void* instrument, const std::uint8_t* bytes,
                                    std::size_t count) {
    static_cast<EmulatedInstrument*>(instrument)->scriptReply(qvtest::Bytes(bytes, bytes + count));
}

void qvtest_instrument_unplug(void* instrument) {
    static_cast<EmulatedInstrument*>(instrument)->unplug();
}

// The reports received so far; the first `size` bytes of report `index` into `out`.
std::size_t qvtest_instrument_reports(void* instrument) {
    return static_cast<EmulatedInstrument*>(instrument)->reports().size();
}

std::size_t qvtest_instrument_report(void* instrument, std::size_t index, std::uint8_t* out,
                                     std::size_t size) {
    const auto reports = static_cast<EmulatedInstrument*>(instrument)->reports();
    if (index >= reports.size()) return 0;
    std::size_t count = 0;
    for (; count < size && count < reports[index].size(); ++count)
        out[count] = reports[index][count];
    return count;
}

}  // extern "C"
