// Address, netmask, gateway and MAC over each Ethernet link: which registers are accessed, in
// which order and with which exact request bytes, and how the halves are joined and split.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "eth_test_util.h"
#include "ops_fixture.h"
#include "protocol_link.h"

namespace opstest {
namespace {

// The instrument's settings for the reader tests: the two halves of each setting differ, and the
// top MAC half has its high bit set so that a sign-extending join would show.
const std::vector<std::string> kSettings = {"--ip",          "192.168.1.2",      "--mask",
                                            "255.255.240.0", "--gateway",        "192.168.1.254",
                                            "--mac",         "ff:ff:12:34:ab:cd"};

void expectExactRequests(const qvtest::SimProcess& sim, Link link,
                         const std::vector<Access>& accesses) {
    std::vector<Bytes> expected;
    for (const Access& access : accesses) expected.push_back(requestBytes(link, access));
    EXPECT_EQ(loggedRequests(sim, link), expected);
}

class NetworkSettings : public SimLinkTest {};

TEST_P(NetworkSettings, ReadersReadTheHighHalfFirstAndJoinTheHalves) {
    START_SIM(kSettings);
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint64_t mac = 0;
    EXPECT_TRUE(qvconnector_ipReader(instrument(), &ip));
    EXPECT_TRUE(qvconnector_maskReader(instrument(), &mask));
    EXPECT_TRUE(qvconnector_gatewayReader(instrument(), &gateway));
    EXPECT_TRUE(qvconnector_MACAddrReader(instrument(), &mac));

    // The first dotted octet is the value's high byte.
    EXPECT_EQ(ip, 0xC0A80102u);
    EXPECT_EQ(mask, 0xFFFFF000u);
    EXPECT_EQ(gateway, 0xC0A801FEu);
    EXPECT_EQ(mac, 0x0000FFFF1234ABCDull);

    const std::vector<Access> expected = {
        readOf(3, 0xC0A8),  readOf(4, 0x0102),  readOf(5, 0xFFFF),
        readOf(6, 0xF000),  readOf(7, 0xC0A8),  readOf(8, 0x01FE),
        readOf(26, 0xFFFF), readOf(27, 0x1234), readOf(28, 0xABCD),
    };
    EXPECT_EQ(closeAndCollect(), expected);
    expectExactRequests(sim(), link(), expected);
}

TEST_P(NetworkSettings, ChangersWriteTheLowHalfFirstAndPauseAfterBoth) {
    START_SIM();
    struct Change {
        QvBool (*changer)(ConnectorInstance*, std::uint32_t);
        QvBool (*reader)(ConnectorInstance*, std::uint32_t*);
        std::uint32_t value;
        const char* name;
    };
    const Change changes[] = {
        {qvconnector_ipChanger, qvconnector_ipReader, 0xC0A80102, "address"},
        {qvconnector_maskChanger, qvconnector_maskReader, 0xFFFFFF00, "netmask"},
        {qvconnector_gatewayChanger, qvconnector_gatewayReader, 0xC0A801FE, "gateway"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const Stopwatch watch;
        EXPECT_TRUE(change.changer(instrument(), change.value));
        EXPECT_GE(watch.ms(), kTwoPausesMs);
        std::uint32_t readBack = 0;
        EXPECT_TRUE(change.reader(instrument(), &readBack));
        EXPECT_EQ(readBack, change.value);
    }
    const std::vector<Access> expected = {
        writeOf(4, 0x0102), writeOf(3, 0xC0A8), readOf(3, 0xC0A8), readOf(4, 0x0102),
        writeOf(6, 0xFF00), writeOf(5, 0xFFFF), readOf(5, 0xFFFF), readOf(6, 0xFF00),
        writeOf(8, 0x01FE), writeOf(7, 0xC0A8), readOf(7, 0xC0A8), readOf(8, 0x01FE),
    };
    EXPECT_EQ(closeAndCollect(), expected);
    expectExactRequests(sim(), link(), expected);
}

INSTANTIATE_FOR_ALL_LINKS(NetworkSettings);

// Where the pauses fall: one between the two writes, one after the second. A scripted instrument
// notes when each request arrives.
class ChangerPauses : public ::testing::TestWithParam<ethtest::Protocol> {};

TEST_P(ChangerPauses, OnePauseBetweenTheWritesAndOneAfter) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    const ethtest::Protocol protocol = GetParam();
    auto peer =
        ethtest::makeLinkPeer(protocol, ethtest::testAddress(), [&](const ethtest::Request&) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                arrivals.push_back(Clock::now());
            }
            return ethtest::Answer::reply(ethtest::writeReplyFor(protocol));
        });
    ETHTEST_REQUIRE_LISTENING(*peer);
    const Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));

    const auto started = Clock::now();
    EXPECT_TRUE(qvconnector_ipChanger(instance.get(), 0xC0A80102));
    const auto returned = Clock::now();

    ASSERT_TRUE(peer->waitForRequests(ethtest::portOf(protocol), 2, 1000));
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(arrivals.size(), 2u);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    // Each arrival is noted before its reply goes out, and the pause follows the reply.
    EXPECT_GE(ms(arrivals[1] - arrivals[0]), 95.0) << "no pause between the two writes";
    EXPECT_GE(ms(returned - arrivals[1]), 95.0) << "no pause after the second write";
    EXPECT_GE(ms(returned - started), kTwoPausesMs);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChangerPauses,
                         ::testing::Values(ethtest::Protocol::Frame, ethtest::Protocol::Command),
                         [](const ::testing::TestParamInfo<ethtest::Protocol>& info) {
                             return ethtest::protocolName(info.param);
                         });

}  // namespace
}  // namespace opstest
