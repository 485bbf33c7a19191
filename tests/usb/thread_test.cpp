// Several USB instances at once, each on its own thread with its own emulated instrument, half
// of them on bulk endpoints and half on interrupt endpoints polled every 4 ms. Each open has its
// own libusb context, whose events only its own thread handles; under ThreadSanitizer any
// unsynchronised hand-over between the threads (the library's, libusb's, the emulator's) fails
// the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_instrument.h"
#include "qvconnector.h"

namespace {

using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::InstrumentSetup;

constexpr int kInstruments = 4;
constexpr int kRounds = 40;

TEST(UsbThreads, InstancesOnTheirOwnThreadsEachGetTheirOwnReplies) {
    EmulatedBus bus;
    std::vector<EmulatedInstrument*> instruments;
    for (int t = 0; t < kInstruments; ++t) {
        InstrumentSetup setup;
        setup.ports = {static_cast<std::uint8_t>(t + 1)};
        setup.serial = "SN" + std::to_string(t);
        setup.pollIntervalMs = t % 2 == 0 ? 0 : 4;
        instruments.push_back(&bus.add(setup));
    }

    // Per thread: -1 when it could not open, else the number of wrong or failed reads.
    std::vector<int> wrong(kInstruments, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kInstruments; ++t) {
        threads.emplace_back([t, &instruments, &wrong] {
            const ConnectorConfig config{QVCONNECTOR_USB, 5, t};
            ConnectorInstance* instance = qvconnector_createInstance(&config);
            if (!qvconnector_openConnection(instance, nullptr)) {
                qvconnector_destroyInstance(instance);
                return;
            }
            int failures = 0;
            for (int n = 0; n < kRounds; ++n) {
                // The firmware revision is reply byte 1: it names the thread and the round.
                const auto expected = static_cast<std::uint8_t>(t * kRounds + n);
                qvtest::Bytes reply(20, 0);
                reply[1] = expected;
                instruments[t]->scriptReply(reply);
                std::uint16_t revision = 0xFFFF;
                failures += !qvconnector_boardFwRev(instance, &revision) || revision != expected;
            }
            failures += !qvconnector_closeConnection(instance);
            qvconnector_destroyInstance(instance);
            wrong[t] = failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kInstruments; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t << " (-1: could not open)";
    }
}

}  // namespace
