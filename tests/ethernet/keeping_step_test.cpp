// Answers that arrive where the library no longer expects them: the tail of a frame cut short,
// the answer to a boot-loader write that awaits none. The access that follows at once gets its
// own answer or fails; it never takes the stray bytes as its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"

namespace ethtest {
namespace {

constexpr std::uint16_t kTrueValue = 0x0105;  // what every read of the instrument returns
constexpr std::uint16_t kStray = 0xBEEF;      // bytes that answer nothing the library asked

bool readRegister12(ConnectorInstance* instance, std::uint16_t* value) {
    return qvconnector_accessRegister(instance, 0, 0, 12, value) != 0;
}

TEST(KeepingStep, TailOfAShortFrameArrivingAfterTheNextRequestIsNeverItsAnswer) {
    // The first reply stops after its value bytes; its tail, which looks like a whole frame
    // carrying kStray, comes 600 ms later, long after the next request has gone out.
    ScriptedPeer peer(testAddress(), {kFramePort}, [](const Request& request) {
        if (request.number == 1) {
            const Bytes value = frameReply(kTrueValue);
            return Answer::inPieces({Bytes(value.begin(), value.begin() + 3), frameReply(kStray)},
                                    600);
        }
        return Answer::reply(frameReply(kTrueValue));
    });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));

    std::uint16_t value = kStray;
    EXPECT_FALSE(readRegister12(instance.get(), &value)) << "a frame cut short is no answer";
    EXPECT_EQ(value, 0);
    for (int access = 0; access < 5; ++access) {
        value = 0;
        const bool ok = readRegister12(instance.get(), &value);
        EXPECT_TRUE(!ok || value == kTrueValue) << "access " << access << " took " << value;
        EXPECT_TRUE(ok) << "the instrument answers this one at once";
    }
}

TEST(KeepingStep, AnsweredBootLoaderWriteIsNeverTakenByTheNextRead) {
    // This instrument answers every frame, the boot-loader write too, a moment after it came.
    ScriptedPeer peer(testAddress(), {kFramePort}, [](const Request& request) {
        return isWriteRequest(request) ? Answer::reply(frameReply(kStray), 20)
                                       : Answer::reply(frameReply(kTrueValue));
    });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));

    const std::uint8_t data[2] = {0xEF, 0xBE};
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_TRUE(qvconnector_bootLoader(instance.get(), 1, 0, 5, data));
        std::uint16_t revision = 0;
        const bool ok = qvconnector_boardFwRev(instance.get(), &revision) != 0;
        EXPECT_TRUE(ok) << "attempt " << attempt;
        EXPECT_TRUE(!ok || revision == kTrueValue) << "attempt " << attempt << " took " << revision;
    }
}

TEST(KeepingStep, ReplyLongerThanOneAnswerLeavesNothingForTheNextAccess) {
    // Reply 1 carries a second answer behind the first, in the same piece, on both protocols.
    // The command protocol takes the first answer, which its kind and marker vouch for; a frame
    // has no such bytes, so the frame protocol fails the access.
    for (const Protocol protocol : {Protocol::Frame, Protocol::Command}) {
        SCOPED_TRACE(protocolName(protocol));
        auto peer = makeLinkPeer(protocol, testAddress(protocolName(protocol)),
                                 [protocol](const Request& request) {
                                     Bytes reply = readReplyFor(protocol, kTrueValue);
                                     if (request.number == 1) {
                                         const Bytes stray = readReplyFor(protocol, kStray);
                                         reply.insert(reply.end(), stray.begin(), stray.end());
                                     }
                                     return Answer::reply(reply);
                                 });
        ETHTEST_REQUIRE_LISTENING(*peer);
        Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
        for (int access = 0; access < 3; ++access) {
            std::uint16_t value = 0;
            const bool ok = readRegister12(instance.get(), &value);
            EXPECT_EQ(ok, access > 0 || protocol == Protocol::Command) << "access " << access;
            if (ok) {
                EXPECT_EQ(value, kTrueValue) << "access " << access;
            }
        }
        // The extra answer put the link out of step: the next access reconnected first.
        EXPECT_EQ(peer->connections(portOf(protocol)).size(), 2u);
    }
}

TEST(KeepingStep, InstrumentStreamingAfterItsAnswerHoldsNoAccessPastItsBound) {
    // After answering request 1 the instrument talks on and on out of turn, faster than it can
    // be read, for longer than any bound; after a reconnect it behaves.
    constexpr int kStreamMs = 8000;
    for (const Protocol protocol : {Protocol::Frame, Protocol::Command}) {
        SCOPED_TRACE(protocolName(protocol));
        auto peer = makeLinkPeer(
            protocol, testAddress(protocolName(protocol)), [protocol](const Request& request) {
                Bytes reply = readReplyFor(protocol, kTrueValue);
                if (request.number != 1) return Answer::reply(reply);
                return Answer::replyThenStream(reply, 50, Bytes(65536, 0x55), kStreamMs);
            });
        ETHTEST_REQUIRE_LISTENING(*peer);
        Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
        std::uint16_t value = 0;
        ASSERT_TRUE(readRegister12(instance.get(), &value));
        ASSERT_TRUE(peer->waitUntil([](const std::vector<ConnectionRecord>& records) {
            return !records.empty() && records.back().answersSent == 1;
        }));
        // The stream is under way. The access in step spends at most its 2 s on it, and the link
        // falls out of step; the next access reconnects (at most 2 s more) and gets its answer.
        const Stopwatch clock;
        value = 0;
        const bool ok = readRegister12(instance.get(), &value);
        EXPECT_TRUE(!ok || value == kTrueValue) << "took " << value;
        EXPECT_LT(clock.seconds(), 2.0 + 1.0);
        const Stopwatch next;
        value = 0;
        EXPECT_TRUE(readRegister12(instance.get(), &value));
        EXPECT_EQ(value, kTrueValue);
        EXPECT_LT(next.seconds(), 2.0 + 2.0 + 1.0);
    }
}

}  // namespace
}  // namespace ethtest
