// The cost of a USB exchange against a bare write and read of the same reports, on the emulated
// bus (umockdev, the real libusb code path): the library's exchange in step, with its read-out
// of the read pipe before each report, against a write and a read through the platform's own
// transfers on pipes of the same instrument; an exchange that finds an unasked report waiting;
// and the exchange that follows a failed one. Counts the instrument's transfers per call.
// Prints a Markdown table.
//
// Run: scripts/bench_usb.sh (it builds the program and runs it under umockdev-wrapper).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "emulated_instrument.h"
#include "platform/deadline.h"
#include "platform/usb_driver.h"
#include "qvconnector.h"
#include "usb/usb_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtest::Bytes;

const Bytes kReply = {0x02, 0x01, 0xA8, 0xC0, 0x00, 0x00};

struct Sample {
    std::vector<double> micros;
    std::size_t transfers = 0;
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
        const std::size_t before = instrument.transfersSeen();
        const auto start = Clock::now();
        const bool ok = run();
        sample->micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        sample->transfers += instrument.transfersSeen() - before;
        ++sample->calls;
        *failures += !ok;
    }
}

void printRow(const char* name, const Sample& sample) {
    std::printf("| %s | %.0f | %.0f | %.1f |\n", name, percentile(sample.micros, 0.5),
                percentile(sample.micros, 0.99),
                sample.calls ? static_cast<double>(sample.transfers) / sample.calls : 0.0);
}

}  // namespace

int main() {
    qvtest::EmulatedBus bus;
    qvtest::EmulatedInstrument& instrument = bus.add(qvtest::InstrumentSetup{});

    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    if (!qvconnector_openConnection(instance, nullptr)) {
        std::fprintf(stderr, "usb_exchange_bench: the instance did not open\n");
        return 1;
    }
    // The bare reference: the same instrument's pipes, opened through the platform directly.
    qv::platform::UsbInterfaceSet interfaces;
    const char* path = nullptr;
    if (interfaces.interfacePath(0, &path) != qv::platform::UsbInterfaceSet::Lookup::Found) {
        std::fprintf(stderr, "usb_exchange_bench: no instrument listed\n");
        return 1;
    }
    const qv::platform::PipeHandle write =
        interfaces.openPipe(path, "\\MCHP_EP1", qv::platform::PipeAccess::Write);
    const qv::platform::PipeHandle read =
        interfaces.openPipe(path, "\\MCHP_EP1", qv::platform::PipeAccess::Read);
    if (write == qv::platform::kInvalidPipe || read == qv::platform::kInvalidPipe) {
        std::fprintf(stderr, "usb_exchange_bench: the bare pipes did not open\n");
        return 1;
    }

    const qv::UsbReport request = qv::networkReadReport(qv::NetworkSelector::Ip);
    const auto libraryRead = [&] {
        std::uint32_t ip = 0;
        return qvconnector_ipReader(instance, &ip) && ip == 0xC0A80102u;
    };
    const auto bareRead = [&] {
        qv::UsbReport report = request;
        const qv::Deadline deadline(100);
        std::uint8_t reply[qv::kNetworkReplySize];
        return qv::platform::transfer(write, qv::platform::PipeAccess::Write, report.bytes,
                                      report.length, deadline)
                       .status == qv::platform::TransferStatus::Ok &&
               qv::platform::transfer(read, qv::platform::PipeAccess::Read, reply, sizeof reply,
                                      deadline)
                       .status == qv::platform::TransferStatus::Ok;
    };
    const auto scripted = [&] { instrument.scriptReply(kReply); };

    int failures = 0;
    Sample library, bare, stray, failed, afterFailure;
    // Interleaved blocks, so that the machine's state changes affect both alike.
    for (int block = 0; block < 20; ++block) {
        measure(instrument, &library, 50, scripted, libraryRead, &failures);
        measure(instrument, &bare, 50, scripted, bareRead, &failures);
    }
    measure(
        instrument, &stray, 50,
        [&] {
            instrument.sendUnasked(kReply);
            instrument.scriptReply(kReply);
        },
        libraryRead, &failures);
    int expectedFailures = 0;
    for (int i = 0; i < 5; ++i) {
        // No reply: the exchange fails at its deadline; the next one reads out late replies.
        measure(
            instrument, &failed, 1, [] {}, libraryRead, &expectedFailures);
        measure(instrument, &afterFailure, 1, scripted, libraryRead, &failures);
    }

    std::printf("| Case | median µs | p99 µs | transfers per call |\n");
    std::printf("|---|---:|---:|---:|\n");
    printRow("bare write + read of the same reports", bare);
    printRow("exchange in step (ipReader)", library);
    printRow("exchange with an unasked report waiting", stray);
    printRow("failed exchange (no reply)", failed);
    printRow("exchange right after a failed one", afterFailure);
    std::printf("\nmedian exchange in step / bare: %.2f (%+.0f µs)\n",
                percentile(library.micros, 0.5) / percentile(bare.micros, 0.5),
                percentile(library.micros, 0.5) - percentile(bare.micros, 0.5));
    if (failures != 0 || expectedFailures != 5) {
        std::printf("unexpected outcomes: %d failures, %d of 5 failed exchanges\n", failures,
                    expectedFailures);
    }

    qv::platform::closePipe(write);
    qv::platform::closePipe(read);
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    return failures == 0 && expectedFailures == 5 ? 0 : 1;
}
