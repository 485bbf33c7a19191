// The library against the qvsim instrument simulator: protocol choice as the simulator logs it,
// the encoding probe, the simulator's fault modes, and the time limits of connecting and of
// waiting for replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"
#include "support/sim_process.h"

namespace ethtest {
namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;
constexpr std::uint16_t kFirmwareRevision = 0x0105;  // qvsim's register 9 unless told otherwise

bool openOn(ConnectorInstance* instance, const qvtest::SimProcess& sim) {
    return qvconnector_openConnection(instance, sim.address().c_str()) != 0;
}

bool readFirmwareRevision(ConnectorInstance* instance, std::uint16_t* value) {
    return qvconnector_accessRegister(instance, 0, 0, 9, value) != 0;
}

std::size_t linesContaining(const qvtest::SimProcess& sim, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : sim.lines()) count += line.find(text) != std::string::npos;
    return count;
}

// ---- Choosing the protocol -------------------------------------------------------------------

TEST(Simulator, FrameProtocolIsUsedAndCommandPortNeverContacted) {
    qvtest::SimProcess sim({"--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(openOn(instance.get(), sim));
    std::uint16_t value = 0;
    ASSERT_TRUE(readFirmwareRevision(instance.get(), &value));
    EXPECT_EQ(value, kFirmwareRevision);
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));

    ASSERT_TRUE(sim.waitForLine("frame disconnect", 2000));
    EXPECT_EQ(linesContaining(sim, "frame connect"), 1u);
    EXPECT_EQ(linesContaining(sim, "command connect"), 0u) << "port 7 was contacted";
    const auto frames = sim.rxOf("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), hex(frameRequest(0x0009)));
}

struct ProbeCase {
    const char* encoding;  // qvsim --encoding
    bool text;             // encoding the library then uses
    bool silent;
};

void PrintTo(const ProbeCase& probeCase, std::ostream* out) { *out << probeCase.encoding; }

class SimulatorFallback : public testing::TestWithParam<ProbeCase> {};

TEST_P(SimulatorFallback, RefusedFramePortFallsBackToCommandAndProbes) {
    const ProbeCase& c = GetParam();
    qvtest::SimProcess sim({"--no-frame", "--verbose", "--encoding", c.encoding});
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();

    const Stopwatch clock;
    ASSERT_TRUE(openOn(instance.get(), sim)) << "the probe's answer never fails the open";
    const double seconds = clock.seconds();
    if (c.silent) {
        EXPECT_GT(seconds, 1.5) << "the probe waits 2 s for an answer";
        EXPECT_LT(seconds, 4.0);
    } else {
        EXPECT_LT(seconds, 1.0);
    }
    EXPECT_TRUE(sim.waitForLine("probe rx=3031", 2000).has_value()) << "no probe was sent";

    std::uint16_t value = 0;
    ASSERT_TRUE(readFirmwareRevision(instance.get(), &value));
    EXPECT_EQ(value, kFirmwareRevision);
    // The simulator logs a request before answering it; the line may still be on its way to us.
    ASSERT_TRUE(sim.waitForLine("command rx=", 2000).has_value());
    const auto commands = sim.rxOf("command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(hex(commands[0]), hex(c.text ? asciiBytes("030900") : Bytes{0x03, 0x09, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Encodings, SimulatorFallback,
                         testing::Values(ProbeCase{"binary", false, false},
                                         ProbeCase{"text", true, false},
                                         // No answer: the link stays with binary, its start.
                                         ProbeCase{"none", false, true}),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.encoding);
                         });

// ---- Fault modes ------------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    Protocol protocol;
    const char* fault;  // qvsim --fault
    bool read;          // a read of register 9, else a write of it
    bool ok;            // expected result
    double minS, maxS;  // time the access takes
};

void PrintTo(const FaultCase& faultCase, std::ostream* out) { *out << faultCase.name; }

class SimulatorFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SimulatorFault, AccessEndsAsTheFaultDictates) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args = {"--fault", c.fault};
    if (c.protocol == Protocol::Command) args.push_back("--no-frame");
    qvtest::SimProcess sim(args);
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(openOn(instance.get(), sim));

    std::uint16_t value = c.read ? kUntouched : 0x0105;
    const Stopwatch clock;
    const bool ok = qvconnector_accessRegister(instance.get(), c.read ? 0 : 1, 0, 9, &value) != 0;
    const double seconds = clock.seconds();
    EXPECT_EQ(ok, c.ok);
    EXPECT_GE(seconds, c.minS);
    EXPECT_LE(seconds, c.maxS);
    if (c.read) {
        EXPECT_EQ(value, c.ok ? kFirmwareRevision : valueAfterFailedRead(c.protocol, kUntouched));
    }
}

const FaultCase kFaultCases[] = {
    // An instrument that never answers costs each access the 2 s bound, on both protocols.
    {"FrameSilentRead", Protocol::Frame, "silent", true, false, 1.5, 4.0},
    {"FrameSilentWrite", Protocol::Frame, "silent", false, false, 1.5, 4.0},
    {"CommandSilentRead", Protocol::Command, "silent", true, false, 1.5, 4.0},
    {"CommandSilentWrite", Protocol::Command, "silent", false, false, 1.5, 4.0},
    // A reply trickled in byte by byte is collected.
    {"FrameSplitRead", Protocol::Frame, "split", true, true, 0, 1.0},
    {"CommandSplitRead", Protocol::Command, "split", true, true, 0, 1.0},
    {"CommandSplitWrite", Protocol::Command, "split", false, true, 0, 1.0},
    // Only the first byte of each reply. A frame reply must be one whole frame, so both frame
    // accesses fail once the rest has not followed within 250 ms; the command protocol waits
    // out its 2 s for the bytes it needs.
    {"FrameShortRead", Protocol::Frame, "short", true, false, 0.2, 1.0},
    {"FrameShortWrite", Protocol::Frame, "short", false, false, 0.2, 1.0},
    {"CommandShortRead", Protocol::Command, "short", true, false, 1.5, 4.0},
    {"CommandShortWrite", Protocol::Command, "short", false, false, 1.5, 4.0},
    // Command replies are checked for their kind and their marker.
    {"CommandBadKindRead", Protocol::Command, "bad-kind", true, false, 0, 1.0},
    {"CommandBadKindWrite", Protocol::Command, "bad-kind", false, false, 0, 1.0},
    {"CommandBadMarkerRead", Protocol::Command, "bad-marker", true, false, 0, 1.0},
    {"CommandBadMarkerWrite", Protocol::Command, "bad-marker", false, false, 0, 1.0},
    // A slow reply inside the bound is still taken.
    {"FrameDelayedRead", Protocol::Frame, "delay:1000", true, true, 0.9, 1.9},
    {"CommandDelayedRead", Protocol::Command, "delay:1000", true, true, 0.9, 1.9},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimulatorFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

class SimulatorLink : public testing::TestWithParam<Protocol> {
  protected:
    std::vector<std::string> args(std::vector<std::string> extra) const {
        if (GetParam() == Protocol::Command) extra.push_back("--no-frame");
        return extra;
    }
};

std::string paramName(const testing::TestParamInfo<Protocol>& info) {
    return protocolName(info.param);
}

TEST_P(SimulatorLink, LateReplyIsNeverTakenByTheNextAccess) {
    // Requests 1 and 3 are answered after 2.5 s, past the reply bound. The access after the
    // first comes at once, while the late reply is still on its way; the one after the second
    // comes once the late reply has arrived.
    qvtest::SimProcess sim(args({"--verbose", "--fault", "delay:2500@1,3"}));
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(openOn(instance.get(), sim));

    const std::string sent = GetParam() == Protocol::Frame ? "frame tx=" : "command tx=";
    for (const bool awaitLateReply : {false, true}) {
        SCOPED_TRACE(awaitLateReply ? "next access once the late reply came" : "next at once");
        std::uint16_t value = kUntouched;
        const Stopwatch clock;
        EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 0, 0, 20, &value));
        EXPECT_GT(clock.seconds(), 1.5);
        EXPECT_LT(clock.seconds(), 2.45) << "the wait must end before the late reply";
        // The replies sent by then: the late one to request 1, request 2's, the late one to 3.
        if (awaitLateReply) {
            ASSERT_TRUE(sim.waitForLineCount(sent, 3, 3000));
        }

        const Stopwatch next;
        value = 0;
        EXPECT_TRUE(readFirmwareRevision(instance.get(), &value));
        EXPECT_EQ(value, kFirmwareRevision) << "took the late reply to the board-id read";
        EXPECT_LT(next.seconds(), 2.0 + 2.0) << "bring in step, then the access itself";
    }
}

TEST_P(SimulatorLink, ConnectionClosedByTheInstrumentFailsOneAccessThenReconnects) {
    qvtest::SimProcess sim(args({"--fault", "close-after:1"}));
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(openOn(instance.get(), sim));

    std::uint16_t value = 0;
    EXPECT_TRUE(readFirmwareRevision(instance.get(), &value));
    EXPECT_EQ(value, kFirmwareRevision);
    const Stopwatch clock;
    value = kUntouched;
    EXPECT_FALSE(readFirmwareRevision(instance.get(), &value)) << "the connection is gone";
    for (int access = 0; access < 3; ++access) {
        value = kUntouched;
        EXPECT_TRUE(readFirmwareRevision(instance.get(), &value)) << "access " << access;
        EXPECT_EQ(value, kFirmwareRevision);
    }
    EXPECT_LT(clock.seconds(), 1.0) << "a closed connection is no reason to wait";
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));

    // Reopening reaches the instrument again.
    ASSERT_TRUE(openOn(instance.get(), sim));
    EXPECT_TRUE(readFirmwareRevision(instance.get(), &value));
}

TEST_P(SimulatorLink, BootLoaderWriteReachesTheInstrument) {
    qvtest::SimProcess sim(args({"--verbose"}));
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(openOn(instance.get(), sim));
    const std::uint8_t data[2] = {0x34, 0x12};
    EXPECT_TRUE(qvconnector_bootLoader(instance.get(), 1, 1, 5, data));
    const char* kind = GetParam() == Protocol::Frame ? "frame" : "command";
    ASSERT_TRUE(sim.waitForLine(std::string(kind) + " rx=", 2000).has_value());
    const auto messages = sim.rxOf(kind);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(hex(messages[0]),
              hex(GetParam() == Protocol::Frame ? frameRequest(0x8805, 0x1234)
                                                : Bytes{0x02, 0x05, 0x88, 0x34, 0x12}));
}

INSTANTIATE_TEST_SUITE_P(Links, SimulatorLink, testing::Values(Protocol::Frame, Protocol::Command),
                         paramName);

// ---- Connection time limit --------------------------------------------------------------------

struct BlackholeCase {
    const char* name;
    std::vector<std::string> args;
    double minS, maxS;  // each attempt that hangs costs 5 s; a refused one nothing
};

void PrintTo(const BlackholeCase& blackholeCase, std::ostream* out) { *out << blackholeCase.name; }

class SimulatorBlackhole : public testing::TestWithParam<BlackholeCase> {};

TEST_P(SimulatorBlackhole, EachHangingConnectionAttemptGivesUpAfterFiveSeconds) {
    qvtest::SimProcess sim(GetParam().args);
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();

    const Stopwatch clock;
    EXPECT_FALSE(openOn(instance.get(), sim));
    const double seconds = clock.seconds();
    EXPECT_GE(seconds, GetParam().minS);
    EXPECT_LE(seconds, GetParam().maxS);
    // The timed-out attempt left no socket behind, so an access fails at once instead of
    // sending into a half-made connection.
    const Stopwatch access;
    std::uint16_t value = kUntouched;
    EXPECT_FALSE(readFirmwareRevision(instance.get(), &value));
    EXPECT_EQ(value, kUntouched);
    EXPECT_LT(access.seconds(), 0.5);
    EXPECT_FALSE(qvconnector_closeConnection(instance.get())) << "a failed open holds no socket";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SimulatorBlackhole,
    testing::Values(BlackholeCase{"BothPorts", {"--blackhole"}, 9.0, 14.0},
                    BlackholeCase{"FramePortOnly", {"--blackhole", "--no-command"}, 4.5, 7.5},
                    BlackholeCase{"CommandPortOnly", {"--blackhole", "--no-frame"}, 4.5, 7.5}),
    [](const testing::TestParamInfo<BlackholeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ethtest
