// Many instances at once, each on its own thread against its own simulator: the library keeps no
// state shared between instances, so every value read is the one its own instrument holds. Built
// also under ThreadSanitizer, where any data race between the instances fails the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvconnector.h"
#include "support/sim_process.h"

namespace {

constexpr int kThreads = 64;
constexpr int kRounds = 25;
constexpr std::uint16_t kRegister = 100;

// What thread t writes in round n; no two threads or rounds write the same value.
std::uint16_t valueOf(int t, int n) { return static_cast<std::uint16_t>(t << 8 | n); }

TEST(ManyInstances, SixtyFourThreadsEachDriveTheirOwnInstrument) {
    // Every third instrument speaks only the command protocol, half of those in text, so the
    // fallback, the probe and both encodings run alongside the frame protocol.
    std::vector<std::unique_ptr<qvtest::SimProcess>> sims;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> args;
        if (t % 3 == 1) args = {"--no-frame"};
        if (t % 6 == 4) args = {"--no-frame", "--encoding", "text"};
        sims.push_back(std::make_unique<qvtest::SimProcess>(args, "thread" + std::to_string(t)));
        QVTEST_REQUIRE_SIM(*sims.back());
    }

    // Per thread: -1 when it could not open, else the number of wrong or failed accesses.
    std::vector<int> wrong(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &sims, &wrong] {
            const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
            ConnectorInstance* instance = qvconnector_createInstance(&config);
            if (qvconnector_openConnection(instance, sims[t]->address().c_str())) {
                int failures = 0;
                for (int n = 0; n < kRounds; ++n) {
                    std::uint16_t value = valueOf(t, n);
                    failures += !qvconnector_accessRegister(instance, 1, 0, kRegister, &value);
                    value = 0;
                    failures += !qvconnector_accessRegister(instance, 0, 0, kRegister, &value) ||
                                value != valueOf(t, n);
                }
                failures += !qvconnector_closeConnection(instance);
                wrong[t] = failures;
            }
            qvconnector_destroyInstance(instance);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t << " (-1: could not open)";
    }
}

TEST(OneInstance, TwoThreadsAtOnceNeverGetEachOthersValues) {
    // Sharing an instance between threads is the caller's error; the library's part is that a
    // call made while another thread is inside fails at once, and every success stays true.
    qvtest::SimProcess sim({}, "shared");
    QVTEST_REQUIRE_SIM(sim);
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    ASSERT_TRUE(qvconnector_openConnection(instance, sim.address().c_str()));
    constexpr int kSharing = 2;
    constexpr int kReads = 300;
    const auto registerOf = [](int t) { return static_cast<std::int32_t>(kRegister + t); };
    const auto heldBy = [](int t) { return static_cast<std::uint16_t>(0x1111 * (t + 1)); };
    for (int t = 0; t < kSharing; ++t) {
        std::uint16_t value = heldBy(t);
        ASSERT_TRUE(qvconnector_accessRegister(instance, 1, 0, registerOf(t), &value));
    }

    std::vector<int> wrong(kSharing, 0);
    std::vector<int> succeeded(kSharing, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSharing; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kReads; ++n) {
                std::uint16_t value = 0;
                if (!qvconnector_accessRegister(instance, 0, 0, registerOf(t), &value)) continue;
                ++succeeded[t];
                wrong[t] += value != heldBy(t);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kSharing; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t << " was told another thread's value";
    }
    // Alone again, the instance works as before.
    std::uint16_t value = 0;
    EXPECT_TRUE(qvconnector_accessRegister(instance, 0, 0, registerOf(0), &value));
    EXPECT_EQ(value, heldBy(0));
    EXPECT_TRUE(qvconnector_closeConnection(instance));
    qvconnector_destroyInstance(instance);
}

}  // namespace
