// The cost of a USB exchange against a bare write and read of the same reports, on the emulated
// bus (umockdev, the real libusb code path), on a bulk endpoint and on interrupt endpoints polled
// every 1, 8, 32 and 64 ms: the library's exchange in step against a synchronous libusb write of
// the same report and read of its reply on the same device, in interleaved blocks of one run; an
// exchange that finds an unasked report waiting, and one after a burst of five queued in the
// device (it waits for the pipe to be quiet for a polling interval); a failed exchange whose
// reply comes 150 ms late and the exchange after it; and the first exchange after an open. Counts
// the instrument's transfers and cancels per call. Prints a Markdown table.
//
// Run: scripts/bench_usb.sh (it builds the program and runs it under umockdev-wrapper).
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "emulated_instrument.h"
#include "qvconnector.h"
#include "usb/usb_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtest::Bytes;

const Bytes kReply = {0x02, 0x01, 0xA8, 0xC0, 0x00, 0x00};
const Bytes kNoise = {0x5A, 0xA5, 0x3C, 0xC3, 0x0F, 0xF0};
constexpr int kBlocks = 20;
constexpr int kCallsPerBlock = 25;

struct Sample {
    std::vector<double> micros;
    std::size_t transfers = 0;
    std::size_t cancels = 0;
    std::size_t calls = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Times `calls` runs of `run`, each after `prepare`, and the instrument's transfers they made.
void measure(qvtest::EmulatedInstrument& instrument, Sample* sample, int calls,
             const std::function<void()>& prepare, const std::function<bool()>& run,
             int* failures) {
    for (int i = 0; i < calls; ++i) {
        prepare();
        const std::size_t transfers = instrument.transfersSeen();
        const std::size_t cancels = instrument.cancelsSeen();
        const auto start = Clock::now();
        const bool ok = run();
        sample->micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        sample->transfers += instrument.transfersSeen() - transfers;
        sample->cancels += instrument.cancelsSeen() - cancels;
        ++sample->calls;
        *failures += !ok;
    }
}

void printRow(const char* endpoint, const char* name, const Sample& sample) {
    const double calls = sample.calls ? static_cast<double>(sample.calls) : 1.0;
    std::printf("| %s | %s | %.0f | %.0f | %.1f | %.1f |\n", endpoint, name,
                percentile(sample.micros, 0.5), percentile(sample.micros, 0.99),
                static_cast<double>(sample.transfers) / calls,
                static_cast<double>(sample.cancels) / calls);
}

// The bare reference: the instrument opened with libusb directly, one synchronous write of the
// report and one synchronous read of its reply, bulk or interrupt as the endpoint is.
class BarePair {
  public:
    BarePair(std::uint16_t productId, bool interrupt) : interrupt_(interrupt) {
        libusb_init(&context_);
        handle_ = libusb_open_device_with_vid_pid(context_, 0x04D8, productId);
        if (handle_ != nullptr) libusb_claim_interface(handle_, 0);
    }
    ~BarePair() {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        libusb_exit(context_);
    }
    bool ok() const { return handle_ != nullptr; }

    bool exchange(const qv::UsbReport& report) {
        const auto transfer = interrupt_ ? libusb_interrupt_transfer : libusb_bulk_transfer;
        qv::UsbReport copy = report;
        int moved = 0;
        if (transfer(handle_, 0x01, copy.bytes, static_cast<int>(copy.length), &moved, 100) != 0)
            return false;
        std::uint8_t reply[64];
        return transfer(handle_, 0x81, reply, sizeof reply, &moved, 100) == 0 &&
               moved == static_cast<int>(kReply.size());
    }

  private:
    bool interrupt_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

struct Endpoint {
    const char* name;
    std::uint16_t productId;
    std::uint8_t pollMs;
    std::uint16_t position;
};

// Opens a USB instance and lets the window after the open pass, so what follows is in step.
ConnectorInstance* openInStep(qvtest::EmulatedInstrument& instrument, std::uint16_t position) {
    const ConnectorConfig config{QVCONNECTOR_USB, 0, position};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    if (!qvconnector_openConnection(instance, nullptr)) return instance;
    instrument.scriptReply(kReply);
    std::uint32_t ip = 0;
    qvconnector_ipReader(instance, &ip);
    return instance;
}

bool readIp(ConnectorInstance* instance) {
    std::uint32_t ip = 0;
    return qvconnector_ipReader(instance, &ip) && ip == 0xC0A80102u;
}

// Every case on one endpoint; false when a call that should have worked failed.
bool benchEndpoint(qvtest::EmulatedInstrument& instrument, const Endpoint& endpoint,
                   double* ratio) {
    const qv::UsbReport request = qv::networkReadReport(qv::NetworkSelector::Ip);
    const auto scripted = [&] { instrument.scriptReply(kReply); };
    int failures = 0;
    Sample library, bare, stray, burst, failed, afterFailure, afterOpen;
    // Interleaved blocks, so that the machine's state changes affect both alike.
    for (int block = 0; block < kBlocks; ++block) {
        ConnectorInstance* instance = openInStep(instrument, endpoint.position);
        measure(
            instrument, &library, kCallsPerBlock, scripted, [&] { return readIp(instance); },
            &failures);
        qvconnector_closeConnection(instance);
        qvconnector_destroyInstance(instance);
        BarePair pair(endpoint.productId, endpoint.pollMs > 0);
        if (!pair.ok()) return false;
        measure(
            instrument, &bare, kCallsPerBlock, scripted, [&] { return pair.exchange(request); },
            &failures);
    }
    ConnectorInstance* instance = openInStep(instrument, endpoint.position);
    // Sent while the host was idle: long enough before the exchange for a polled endpoint to
    // hand it over (the prepare step is not timed).
    measure(
        instrument, &stray, 20,
        [&] {
            instrument.sendUnasked(kNoise);
            instrument.scriptReply(kReply);
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * endpoint.pollMs + 2));
        },
        [&] { return readIp(instance); }, &failures);
    // Five queued in the device while the host is idle, the call two polls later: a polled
    // endpoint hands over the rest during the read-out, one a poll.
    measure(
        instrument, &burst, 10,
        [&] {
            for (int i = 0; i < 5; ++i) instrument.sendUnasked(kNoise);
            instrument.scriptReply(kReply);
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * endpoint.pollMs + 1));
        },
        [&] { return readIp(instance); }, &failures);
    // What is left of the burst, if anything, before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * endpoint.pollMs + 20));
    instrument.scriptReply(kReply);
    readIp(instance);
    int expectedFailures = 0;
    for (int i = 0; i < 5; ++i) {
        // The reply comes after the exchange gave up; the next one drops it when it comes.
        measure(
            instrument, &failed, 1, [&] { instrument.scriptReply(kReply, 150); },
            [&] { return readIp(instance); }, &expectedFailures);
        measure(
            instrument, &afterFailure, 1, scripted, [&] { return readIp(instance); }, &failures);
    }
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    for (int i = 0; i < 5; ++i) {
        const ConnectorConfig config{QVCONNECTOR_USB, 0, endpoint.position};
        instance = qvconnector_createInstance(&config);
        qvconnector_openConnection(instance, nullptr);
        measure(
            instrument, &afterOpen, 1, scripted, [&] { return readIp(instance); }, &failures);
        qvconnector_closeConnection(instance);
        qvconnector_destroyInstance(instance);
    }

    printRow(endpoint.name, "bare libusb write + read of the same reports", bare);
    printRow(endpoint.name, "exchange in step (ipReader)", library);
    printRow(endpoint.name, "exchange with an unasked report waiting", stray);
    printRow(endpoint.name, "exchange after a burst of 5 unasked reports", burst);
    printRow(endpoint.name, "failed exchange (reply 150 ms late)", failed);
    printRow(endpoint.name, "exchange right after the failed one", afterFailure);
    printRow(endpoint.name, "first exchange right after an open", afterOpen);
    *ratio = percentile(library.micros, 0.5) / percentile(bare.micros, 0.5);
    if (failures != 0 || expectedFailures != 5) {
        std::printf("| %s | unexpected: %d failures, %d of 5 failed exchanges | | | | |\n",
                    endpoint.name, failures, expectedFailures);
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const Endpoint endpoints[] = {
        {"bulk", 0x0A05, 0, 0},
        {"interrupt 1 ms", 0x0A06, 1, 1},
        {"interrupt 8 ms", 0x0A07, 8, 2},
        {"interrupt 32 ms", 0x0A08, 32, 3},
        {"interrupt 64 ms", 0x0A09, 64, 4},
    };
    constexpr std::size_t kEndpoints = sizeof endpoints / sizeof endpoints[0];
    qvtest::EmulatedBus bus;
    std::vector<qvtest::EmulatedInstrument*> instruments;
    for (const Endpoint& endpoint : endpoints) {
        qvtest::InstrumentSetup setup;
        setup.productId = endpoint.productId;
        setup.ports = {static_cast<std::uint8_t>(endpoint.position + 1)};
        setup.pollIntervalMs = endpoint.pollMs;
        instruments.push_back(&bus.add(setup));
    }
    std::printf(
        "| Endpoint | Case | median µs | p99 µs | transfers per call | cancels per call |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    bool ok = true;
    double ratios[kEndpoints] = {};
    for (std::size_t i = 0; i < kEndpoints; ++i) {
        ok = benchEndpoint(*instruments[i], endpoints[i], &ratios[i]) && ok;
    }
    std::printf("\nmedian exchange in step / bare pair:");
    for (std::size_t i = 0; i < kEndpoints; ++i) {
        std::printf(" %s %.2f;", endpoints[i].name, ratios[i]);
    }
    std::printf("\n");
    return ok ? 0 : 1;
}
