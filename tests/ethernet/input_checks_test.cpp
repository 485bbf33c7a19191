// What callers pass in: address text that the C library would read its own way, and null
// pointers where a value goes. Both fail at once, with no traffic, and leave the instance usable.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "eth_test_util.h"
#include "protocol_link.h"

namespace ethtest {
namespace {

// The peer's address with every octet written with three digits: "127.004.056.007".
std::string zeroPadded(const std::string& address) {
    // Expects four dotted parts of at most three digits; a longer one would wrap the unsigned 3 -
    // octet.size() to a huge count. An octet "4" gets two zeros and becomes "004".
    std::string padded;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part has no dot after it, so find returns npos and substr takes the rest of the
        // text. The start computed from npos is not used, as the loop ends there.
        const std::size_t dot = address.find('.', start);
        const std::string octet = address.substr(start, dot - start);
        padded += std::string(3 - octet.size(), '0') + octet + (part < 3 ? "." : "");
        start = dot + 1;
    }
    return padded;
}

// The C library's usual reading takes a leading zero as octal, so "056" would mean 46 and the open
// would go to another address. The peer listens on the decimal address, and the connection it sees
// shows which reading was used.
TEST(AddressText, LeadingZerosAreDecimal) {
    ScriptedPeer peer(testAddress(), {kFramePort},
                      [](const Request&) { return Answer::reply(frameReply(0x0105)); });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    const std::string text = zeroPadded(peer.address());
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), text.c_str())) << text;
    EXPECT_TRUE(peer.waitForConnections(kFramePort, 1));
}

TEST(AddressText, EveryOtherFormFailsAtOnceWithoutTraffic) {
    // Listening on both protocol ports lets the checks at the end see a connection attempt by
    // either protocol.
    ScriptedPeer peer(testAddress(), {kFramePort, kCommandPort},
                      [](const Request&) { return Answer::reply(frameReply(0x0105)); });
    ETHTEST_REQUIRE_LISTENING(peer);
    const std::string a = peer.address();
    const std::string head = a.substr(0, a.rfind('.') + 1);
    const std::string forms[] = {
        head + "0x8",       // hex
        head + "1.2",       // five parts
        "127.1",            // shortened
        head + "2312",      // an octet past 255, or the shortened form's last 16 bits
        head + "256",       // past 255
        head + "0001",      // four digits
        a + ".",            // trailing dot
        " " + a,            // spaces
        a + " ",            // trailing space
        "+" + a,            // sign
        head,               // empty last part
        "",                 // nothing
        "localhost",        // a host name
        "255.255.255.255",  // broadcast
    };
    Instance instance = makeInstance();
    for (const std::string& text : forms) {
        // The quotes make the empty text and the leading or trailing space visible in a failure
        // message.
        SCOPED_TRACE("'" + text + "'");
        const Stopwatch clock;
        EXPECT_FALSE(qvconnector_openConnection(instance.get(), text.c_str()));
        // The short bound catches a form that is rejected only after a name lookup or a connection
        // attempt has run out.
        EXPECT_LT(clock.seconds(), 0.5);
        // A rejected address leaves nothing open, so the close has nothing to do and reports
        // false.
        EXPECT_FALSE(qvconnector_closeConnection(instance.get()));
    }
    // Forms such as the one with a trailing space would lead to this very peer if parsed
    // leniently, so it must have seen no connection after the whole loop.
    EXPECT_TRUE(peer.staysUnconnected(kFramePort));
    EXPECT_TRUE(peer.staysUnconnected(kCommandPort));
}

TEST(NullPointers, EveryExportThatStoresOrReadsAValueFailsAndTheInstanceStaysUsable) {
    for (const Protocol protocol : {Protocol::Frame, Protocol::Command}) {
        SCOPED_TRACE(protocolName(protocol));
        // The protocol name as salt gives each round its own address. The peer answers writes as
        // well as reads, so a false result below can't be put down to an instrument that kept
        // silent.
        auto peer = makeLinkPeer(
            protocol, testAddress(protocolName(protocol)), [protocol](const Request& request) {
                return Answer::reply(isWriteRequest(request) ? writeReplyFor(protocol)
                                                             : readReplyFor(protocol, 0x0105));
            });
        ETHTEST_REQUIRE_LISTENING(*peer);
        Instance instance = makeInstance();
        ConnectorInstance* h = instance.get();
        ASSERT_TRUE(qvconnector_openConnection(h, peer->address().c_str()));

        EXPECT_FALSE(qvconnector_ipReader(h, nullptr));
        EXPECT_FALSE(qvconnector_maskReader(h, nullptr));
        EXPECT_FALSE(qvconnector_gatewayReader(h, nullptr));
        EXPECT_FALSE(qvconnector_MACAddrReader(h, nullptr));
        EXPECT_FALSE(qvconnector_boardIdReader(h, nullptr));
        EXPECT_FALSE(qvconnector_boardFwRev(h, nullptr));
        EXPECT_FALSE(qvconnector_compatibleModeIpReader(h, nullptr));
        // Register 12 is tried in both directions, since a read stores through the pointer and a
        // write loads from it.
        EXPECT_FALSE(qvconnector_accessRegister(h, 0, 0, 12, nullptr));
        EXPECT_FALSE(qvconnector_accessRegister(h, 1, 0, 12, nullptr));
        EXPECT_FALSE(qvconnector_bootLoader(h, 1, 0, 5, nullptr));
        EXPECT_FALSE(qvconnector_getQVDevices(nullptr));
        // Requests marked as probes are let through; others would mean a null call reached the
        // wire. This has to run before the valid read below, which sends a register request of its
        // own.
        for (const Request& request : peer->requests(portOf(protocol))) {
            EXPECT_TRUE(request.probe) << "a register request was sent";
        }

        // Starting from 0 shows that 0x0105 came from the reply, over the same connection the
        // failed calls were given.
        std::uint16_t revision = 0;
        EXPECT_TRUE(qvconnector_boardFwRev(h, &revision));
        EXPECT_EQ(revision, 0x0105);
    }
}

}  // namespace
}  // namespace ethtest
