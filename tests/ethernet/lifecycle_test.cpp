// Creating, opening, closing and destroying instances: which protocol an open picks, what a failed
// open leaves behind, and that no socket outlives the link or the instance that holds it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eth_test_util.h"

namespace ethtest {
namespace {

// Preloaded into outputs, so that a refused call which still writes its result is noticed.
constexpr std::uint16_t kUntouched = 0xBEEF;

// A frame-protocol instrument that answers every read with the number of its connection, so a
// test can tell which connection carried an access.
Answer answerWithConnectionNumber(const Request& request) {
    if (request.port == kFramePort) return Answer::reply(frameReply(request.connection));
    // The probe must be caught before the first-byte test below: its text "01" starts with 0x30
    // and would otherwise get the answer meant for a write.
    if (request.probe) return Answer::reply({0x00});
    // A read is answered with its kind, the value low byte first, and the closing 0xBA. Connection
    // 1 gives 03 01 00 BA, which reads as 0x0001. The high byte stays zero, so connection numbers
    // must stay below 256 here.
    if (request.bytes[0] == 0x03) {
        return Answer::reply({0x03, static_cast<std::uint8_t>(request.connection), 0x00, 0xBA});
    }
    return Answer::reply({0x02, 0xBA});
}

bool readRegister(ConnectorInstance* instance, std::uint16_t address, std::uint16_t* value) {
    return qvconnector_accessRegister(instance, 0, 0, address, value) != 0;
}

// ---- Instances without a working transport ---------------------------------------------------

TEST(InstanceCreation, NullConfigurationGivesNoInstance) {
    EXPECT_EQ(qvconnector_createInstance(nullptr), nullptr);
}

// The parameter is the connector kind passed to createInstance.
class KindWithoutTransport : public testing::TestWithParam<std::int32_t> {};

// Both ports really listen, so a refusal cannot be put down to an absent instrument, and a
// connection made by mistake would be recorded.
TEST_P(KindWithoutTransport, RefusesEverythingWithoutTraffic) {
    ScriptedPeer peer(testAddress(), {kFramePort, kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);

    Instance instance = makeInstance(GetParam());
    ASSERT_NE(instance, nullptr) << "every kind is accepted at creation";
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), nullptr));
    std::uint16_t value = kUntouched;
    EXPECT_FALSE(readRegister(instance.get(), 3, &value));
    EXPECT_EQ(value, kUntouched);
    const std::uint8_t data[2] = {0x34, 0x12};
    EXPECT_FALSE(qvconnector_bootLoader(instance.get(), 1, 0, 5, data));
    EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
    instance.reset();  // destroying an instance without a transport is fine

    // Asked after the instance is gone, so traffic during its destruction would count as well.
    EXPECT_TRUE(peer.staysUnconnected(kFramePort));
    EXPECT_TRUE(peer.staysUnconnected(kCommandPort));
}

// Values on both sides of zero. -1 and 255 share their lowest byte, and INT32_MIN has zero in its
// low 16 bits, so a kind cut to a narrower type would turn into a different one.
INSTANTIATE_TEST_SUITE_P(Kinds, KindWithoutTransport, testing::Values(2, -1, 255, INT32_MIN));

TEST(NullInstance, EveryExportRefusesAndLeavesOutputsAlone) {
    // Each output width gets its own pattern. The patterns are never reset between calls, so one
    // comparison after a group of readers covers the whole group.
    std::uint32_t word32 = 0xDEADBEEF;
    std::uint64_t word64 = 0x1122334455667788ULL;
    std::uint16_t word16 = kUntouched;
    const std::uint8_t data[2] = {0x34, 0x12};

    EXPECT_FALSE(qvconnector_openConnection(nullptr, "127.0.0.1"));
    EXPECT_FALSE(qvconnector_openConnection(nullptr, nullptr));
    EXPECT_FALSE(qvconnector_closeConnection(nullptr));
    EXPECT_FALSE(qvconnector_ipReader(nullptr, &word32));
    EXPECT_FALSE(qvconnector_maskReader(nullptr, &word32));
    EXPECT_FALSE(qvconnector_gatewayReader(nullptr, &word32));
    EXPECT_FALSE(qvconnector_compatibleModeIpReader(nullptr, &word32));
    EXPECT_EQ(word32, 0xDEADBEEF);
    EXPECT_FALSE(qvconnector_MACAddrReader(nullptr, &word64));
    EXPECT_EQ(word64, 0x1122334455667788ULL);
    EXPECT_FALSE(qvconnector_ipChanger(nullptr, 0x7F000001));
    EXPECT_FALSE(qvconnector_maskChanger(nullptr, 0xFFFFFF00));
    EXPECT_FALSE(qvconnector_gatewayChanger(nullptr, 0x7F000001));
    EXPECT_FALSE(qvconnector_compatibleModeIpChanger(nullptr, 0x0100007F));
    EXPECT_FALSE(qvconnector_boardIdReader(nullptr, &word16));
    EXPECT_FALSE(qvconnector_boardFwRev(nullptr, &word16));
    EXPECT_FALSE(qvconnector_accessRegister(nullptr, 0, 0, 3, &word16));
    EXPECT_FALSE(qvconnector_accessRegister(nullptr, 1, 0, 3, &word16));
    // Covers both 16-bit readers and both directions of accessRegister.
    EXPECT_EQ(word16, kUntouched);
    EXPECT_FALSE(qvconnector_bootLoader(nullptr, 1, 0, 5, data));
    // Returns nothing to check; the test passes if the call comes back.
    qvconnector_destroyInstance(nullptr);
}

// Unlike the kinds above, this instance has a transport, yet without an open it holds no
// connection. No peer is needed, since no call here may go out.
TEST(NeverOpened, CloseAccessAndBootLoaderFail) {
    Instance instance = makeInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
    std::uint16_t value = kUntouched;
    EXPECT_FALSE(readRegister(instance.get(), 3, &value));
    EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 1, 0, 3, &value));
    EXPECT_EQ(value, kUntouched);
    const std::uint8_t data[2] = {0x34, 0x12};
    EXPECT_FALSE(qvconnector_bootLoader(instance.get(), 1, 0, 5, data));
    // Closing again shows that the failed accesses did not open a connection of their own: close
    // would then have something to release and return true.
    EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
}

// ---- Choosing the protocol -------------------------------------------------------------------

TEST(OpenConnection, FrameProtocolFirstLeavesCommandPortUntouched) {
    // Offers both protocols, so the choice is left to the library.
    ScriptedPeer peer(testAddress(), {kFramePort, kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();

    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    std::uint16_t value = 0;
    ASSERT_TRUE(readRegister(instance.get(), 3, &value));
    // The peer answers with its connection number, so 1 means the read travelled on the first
    // connection.
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
    // Waits until the peer has seen the end of the connection, so the records counted below are
    // complete.
    ASSERT_TRUE(peer.waitForAllEnded());

    ASSERT_EQ(peer.connections(kFramePort).size(), 1u);
    // Reading register 3 of page 0 forms the word 0x0003 with no data. The at() call throws if no
    // request was recorded, which fails the test instead of reading past the end.
    EXPECT_EQ(peer.requests(kFramePort).at(0).bytes, frameRequest(0x0003));
    EXPECT_TRUE(peer.staysUnconnected(kCommandPort))
        << "the command port was contacted although the frame port answered";
}

TEST(OpenConnection, FallsBackToCommandProtocolAndProbes) {
    // With only the command port listening, the frame connection is refused and the open has to
    // move on.
    ScriptedPeer peer(testAddress(), {kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();

    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    std::uint16_t value = 0;
    ASSERT_TRUE(readRegister(instance.get(), 3, &value));
    EXPECT_EQ(value, 1);

    const std::vector<Request> requests = peer.requests(kCommandPort);
    // Must be an ASSERT, because the two lines after it index into the vector.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, asciiBytes("01")) << "the encoding probe comes first";
    // The read kind 0x03, then the word 0x0003 low byte first.
    EXPECT_EQ(requests[1].bytes, (Bytes{0x03, 0x03, 0x00}));
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
    // The first close released the only connection, so a second one has nothing to close and
    // reports failure.
    EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
}

// No peer is made, so loopback refuses both ports at once instead of leaving the connects to time
// out.
TEST(OpenConnection, BothPortsRefusedFailsAndLeavesNothingOpen) {
    Instance instance = makeInstance();
    const Stopwatch clock;
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), testAddress().c_str()));
    EXPECT_LT(clock.seconds(), 1.0) << "a refusal must not wait out the connection time limit";

    std::uint16_t value = kUntouched;
    EXPECT_FALSE(readRegister(instance.get(), 3, &value));
    EXPECT_EQ(value, kUntouched);
    EXPECT_FALSE(qvconnector_closeConnection(instance.get())) << "a failed open holds no socket";
}

TEST(OpenConnection, OpenCloseCyclesUseAFreshConnectionEachTime) {
    ScriptedPeer peer(testAddress(), {kFramePort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();

    constexpr int kCycles = 5;
    // Counts from 1 to match the peer's connection numbers: cycle 3 must read 3, and a connection
    // kept from an earlier cycle would give a smaller number.
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
        std::uint16_t value = 0;
        ASSERT_TRUE(readRegister(instance.get(), 3, &value));
        EXPECT_EQ(value, cycle);
        EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
        EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
        // Preloaded again, since the successful read left the cycle number here.
        value = kUntouched;
        EXPECT_FALSE(readRegister(instance.get(), 3, &value)) << "access after close";
        EXPECT_EQ(value, kUntouched);
    }
    ASSERT_TRUE(peer.waitForAllEnded());
    // Exactly one connection per cycle, so the refused access after each close did not quietly
    // reconnect.
    EXPECT_EQ(peer.connections(kFramePort).size(), static_cast<std::size_t>(kCycles));
}

TEST(OpenConnection, ReopenStartsOverWithFrameProtocol) {
    const std::string address = testAddress();
    // Declared outside the block so that the same instance outlives the first peer and could carry
    // its earlier protocol choice into the second open.
    Instance instance = makeInstance();
    {
        // The inner block destroys this peer before the next one binds the same address and
        // command port.
        ScriptedPeer commandOnly(address, {kCommandPort}, answerWithConnectionNumber);
        ETHTEST_REQUIRE_LISTENING(commandOnly);
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), commandOnly.address().c_str()));
        EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
        ASSERT_TRUE(commandOnly.waitForAllEnded());
    }
    ScriptedPeer both(address, {kFramePort, kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(both);
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), both.address().c_str()));
    std::uint16_t value = 0;
    ASSERT_TRUE(readRegister(instance.get(), 3, &value));
    // The read arrived as a frame, although this instance last spoke the command protocol.
    EXPECT_EQ(both.requests(kFramePort).size(), 1u);
    EXPECT_TRUE(both.staysUnconnected(kCommandPort));
}

// ---- Address text ----------------------------------------------------------------------------

// Dotted text for `address` stretched to `length` characters by zeros in front of the last number,
// written in octal ("0" prefix): what the C library's reading would take for the instrument.
std::string stretchedAddress(const std::string& address, std::size_t length) {
    // Only the number after the last dot is rewritten; the first three stay decimal.
    const std::size_t lastDot = address.rfind('.');
    const int last = std::stoi(address.substr(lastDot + 1));
    // The last number is at most 254, octal 376, so three digits and the terminator fit.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", last);
    const std::string head = address.substr(0, lastDot + 1);
    const std::size_t zeros = length - head.size() - std::string(octal).size();
    return head + std::string(zeros, '0') + octal;
}

struct AddressCase {
    const char* name;
    // Characters in the text, without the terminator.
    std::size_t length;
    bool connects;
};

// GoogleTest finds this by its name and prints the case's name in failures instead of its raw
// bytes.
void PrintTo(const AddressCase& addressCase, std::ostream* out) { *out << addressCase.name; }

class AddressLength : public testing::TestWithParam<AddressCase> {};

// The stretched text still names the listening peer when read as octal, so an open that accepted
// it would show up as a connection. That is why the peer offers both ports.
TEST_P(AddressLength, LongTextFailsWithoutTraffic) {
    ScriptedPeer peer(testAddress(), {kFramePort, kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    const std::string text = stretchedAddress(peer.address(), GetParam().length);
    // Checks the helper first, so that a wrong length is not mistaken for a result of the library.
    ASSERT_EQ(text.size(), GetParam().length);
    Instance instance = makeInstance();

    const Stopwatch clock;
    // The export returns an integer; comparing it with zero gives a bool to match the expected
    // one.
    EXPECT_EQ(qvconnector_openConnection(instance.get(), text.c_str()) != 0, GetParam().connects);
    if (GetParam().connects) {
        EXPECT_TRUE(peer.waitForConnections(kFramePort, 1))
            << "the whole text, last character included, names the instrument";
    } else {
        EXPECT_LT(clock.seconds(), 0.5) << "fails at once";
        EXPECT_FALSE(qvconnector_closeConnection(instance.get())) << "no socket was made";
        EXPECT_TRUE(peer.staysUnconnected(kFramePort));
        EXPECT_TRUE(peer.staysUnconnected(kCommandPort));
    }
}

// 255 characters take 256 bytes with the terminator; the other two lengths lie just past that and
// far past it.
INSTANTIATE_TEST_SUITE_P(Lengths, AddressLength,
                         testing::Values(AddressCase{"Exactly255", 255, false},
                                         AddressCase{"Over255", 256, false},
                                         AddressCase{"FarOver255", 4000, false}),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                             // Ends the test's name with the case name, such as Exactly255,
                             // instead of an index. GoogleTest needs these names to be unique and
                             // free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

TEST(AddressText, NullAddressFailsAtOnce) {
    Instance instance = makeInstance();
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), nullptr));
    EXPECT_FALSE(qvconnector_closeConnection(instance.get())) << "nothing was attempted";
}

// An address has to be dotted numbers, so even a name that normally means loopback is refused. The
// time limit leaves no room for a slow lookup.
TEST(AddressText, HostNamesAreNotResolved) {
    Instance instance = makeInstance();
    const Stopwatch clock;
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), "localhost"));
    EXPECT_LT(clock.seconds(), 1.0);
}

// ---- Instances side by side ------------------------------------------------------------------

TEST(SeparateInstances, WorkSideBySideOnTheirOwnThreads) {
    // Each thread has its own instrument, which answers read n with (thread << 8) | n; the
    // odd threads' instruments speak only the command protocol.
    constexpr int kThreads = 4;
    // Has to stay below 256, because the read number occupies the low byte of the value: thread 2,
    // read 5 is 0x0205.
    constexpr int kReads = 40;
    // Held by pointer, so growth of the vector does not move a peer that is already serving.
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<std::uint16_t> ports = t % 2 ? std::vector<std::uint16_t>{kCommandPort}
                                                       : std::vector<std::uint16_t>{kFramePort};
        // The script captures t by value because it runs long after this loop step has ended.
        peers.push_back(std::make_unique<ScriptedPeer>(
            testAddress(std::to_string(t)), ports, [t](const Request& request) {
                // The threads compare with their own count from 1, so index has to start at 1 and
                // leave the probe out.
                const auto value = static_cast<std::uint16_t>(t << 8 | request.index);
                if (request.port == kFramePort) return Answer::reply(frameReply(value));
                if (request.probe) return Answer::reply({0x00});
                // Thread 3, read 5 is the value 0x0305 and goes out as 03 05 03 BA.
                return Answer::reply({0x03, static_cast<std::uint8_t>(value),
                                      static_cast<std::uint8_t>(value >> 8), 0xBA});
            }));
        // A failed ASSERT returns from the test, so this check belongs before any thread starts:
        // destroying a thread that was not joined ends the process.
        ETHTEST_REQUIRE_LISTENING(*peers.back());
    }

    // Starts at -1 so that a thread that could not open differs from one with no wrong reads. Each
    // thread writes only its own element, so no lock is needed.
    std::vector<int> wrong(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it; peers and wrong are
        // shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &peers, &wrong] {
            Instance instance = makeInstance();
            if (!qvconnector_openConnection(instance.get(), peers[t]->address().c_str())) return;
            wrong[t] = 0;
            for (int n = 1; n <= kReads; ++n) {
                std::uint16_t value = 0;
                const bool ok = readRegister(instance.get(), 3, &value);
                // Adds 1 for a failed read or a value from another thread's instrument. Counting
                // here leaves the reporting to the main thread.
                wrong[t] += !ok || value != (t << 8 | n);
            }
        });
    }
    // All threads must have finished before wrong is read.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t << " (-1: could not open)";
    }
}

// ---- Descriptors -----------------------------------------------------------------------------

TEST(Descriptors, OpenWithoutCloseReplacesThePreviousConnection) {
    ScriptedPeer peer(testAddress(), {kFramePort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    // Taken once the peer is listening, so its own sockets belong to the baseline and are not
    // mistaken for a leak.
    const int baseline = openDescriptorCount();
    Instance instance = makeInstance();

    constexpr int kOpens = 10;
    for (int open = 1; open <= kOpens; ++open) {
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
        std::uint16_t value = 0;
        ASSERT_TRUE(readRegister(instance.get(), 3, &value));
        // Open n must read n, so the access used the newest connection and not one it replaced.
        EXPECT_EQ(value, open);
    }
    // The peer learns of a close a moment later, so its records are polled until they show the
    // expected state.
    EXPECT_TRUE(peer.waitUntil([](const std::vector<ConnectionRecord>& records) {
        if (records.size() != kOpens) return false;
        // Checks the first nine records; the tenth is the connection in use and must still be up.
        for (int i = 0; i + 1 < kOpens; ++i) {
            if (!records[i].ended) return false;
        }
        return !records.back().ended;
    })) << "each open must close the connection it replaces";

    instance.reset();
    ASSERT_TRUE(peer.waitForAllEnded()) << "destroying the instance closes its connection";
    // The peer's end of each connection is a descriptor of this same process and may close
    // slightly later, hence the settling count.
    EXPECT_EQ(descriptorCountSettledAt(baseline), baseline);
}

TEST(Descriptors, ReopenElsewhereClosesTheOtherProtocolsConnection) {
    // Open 1 reaches A on the command protocol, open 2 reaches B on the frame protocol (and the
    // reverse): each open leaves only its own connection, and closing leaves none.
    for (const bool commandFirst : {true, false}) {
        SCOPED_TRACE(commandFirst ? "command, then frame" : "frame, then command");
        // The salts differ between A and B and between the two rounds, so no address is used
        // twice.
        ScriptedPeer a(testAddress(commandFirst ? "a-command" : "a-frame"),
                       {commandFirst ? kCommandPort : kFramePort}, answerWithConnectionNumber);
        ScriptedPeer b(testAddress(commandFirst ? "b-frame" : "b-command"),
                       {commandFirst ? kFramePort : kCommandPort}, answerWithConnectionNumber);
        ETHTEST_REQUIRE_LISTENING(a);
        ETHTEST_REQUIRE_LISTENING(b);
        const int baseline = openDescriptorCount();
        Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), a.address().c_str()));
        // Makes sure A has recorded the connection before the second open, so that the later wait
        // for its end has something to judge.
        ASSERT_TRUE(a.waitForConnections(commandFirst ? kCommandPort : kFramePort, 1));
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), b.address().c_str()));
        // Checked before any close call: the second open alone must drop A's connection, even
        // though it belongs to the other protocol.
        EXPECT_TRUE(a.waitForAllEnded()) << "the first open's connection is still up";
        std::uint16_t value = 0;
        EXPECT_TRUE(readRegister(instance.get(), 3, &value));
        EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
        EXPECT_TRUE(b.waitForAllEnded());
        // The instance still exists here, so the count shows that close itself released the
        // sockets, without help from the destructor.
        EXPECT_EQ(descriptorCountSettledAt(baseline), baseline)
            << "close leaves no socket of the instance";
    }
}

// With no peer in this process, no other thread is closing sockets, so the count is compared at
// once without time to settle.
TEST(Descriptors, FailedOpensLeaveNoSocketBehind) {
    const std::string address = testAddress();
    const int baseline = openDescriptorCount();
    Instance instance = makeInstance();

    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_FALSE(qvconnector_openConnection(instance.get(), address.c_str()));
        // Compared after each attempt, so a leaked socket is reported with the attempt that first
        // left it.
        ASSERT_EQ(openDescriptorCount(), baseline) << "attempt " << attempt;
    }
    EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
    instance.reset();
    EXPECT_EQ(openDescriptorCount(), baseline);
}

TEST(Descriptors, DestroyReleasesBothLinksAfterCommandOpen) {
    ScriptedPeer peer(testAddress(), {kCommandPort}, answerWithConnectionNumber);
    ETHTEST_REQUIRE_LISTENING(peer);
    const int baseline = openDescriptorCount();
    Instance instance = makeInstance();

    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()))
        << "the frame port is refused, so the open goes on to the command port";
    // Waiting for the probe ensures that the command connection is in use at the peer before the
    // instance is destroyed.
    ASSERT_TRUE(peer.waitForRequests(kCommandPort, 1)) << "the probe never arrived";
    instance.reset();  // no close: the instance must release the connection and the frame socket
    ASSERT_TRUE(peer.waitForAllEnded()) << "destroying the instance closes its connection";
    EXPECT_EQ(descriptorCountSettledAt(baseline), baseline);
}

}  // namespace
}  // namespace ethtest
