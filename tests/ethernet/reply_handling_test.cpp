// How both links receive a reply: every wait is bounded at 2 seconds in all, a reply that comes
// in pieces is collected, a closed connection fails the access, and bytes left over from an
// earlier access (a late reply, a reply's tail) are never taken as the answer to a later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"

namespace ethtest {
namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;
constexpr std::uint16_t kRegister = 12;  // 16 bits wide on both protocols

class ReplyHandling : public testing::TestWithParam<Protocol> {
  protected:
    Protocol protocol() const { return GetParam(); }

    // Starts the instrument; the caller checks it with ETHTEST_REQUIRE_LISTENING(*peer_).
    void startPeer(Script script) {
        peer_ = makeLinkPeer(protocol(), testAddress(), std::move(script));
    }

    bool open() {
        instance_ = makeInstance();
        return qvconnector_openConnection(instance_.get(), peer_->address().c_str()) != 0;
    }

    bool read(std::uint16_t* value) {
        return qvconnector_accessRegister(instance_.get(), 0, 0, kRegister, value) != 0;
    }

    bool write(std::uint16_t value) {
        return qvconnector_accessRegister(instance_.get(), 1, 0, kRegister, &value) != 0;
    }

    // Waits until the instrument's answers to `count` requests (over every connection: the
    // library reconnects a link that fell out of step) have reached the library's side.
    void waitForAnswers(int count) {
        ASSERT_TRUE(peer_->waitUntil(
            [count](const std::vector<ConnectionRecord>& records) {
                int answered = 0;
                for (const ConnectionRecord& record : records) answered += record.answersSent;
                return answered >= count;
            },
            5000));
    }

    std::unique_ptr<ScriptedPeer> peer_;
    Instance instance_;
};

std::string paramName(const testing::TestParamInfo<Protocol>& info) {
    return protocolName(info.param);
}

TEST_P(ReplyHandling, SilentInstrumentFailsTheAccessAfterTwoSeconds) {
    startPeer([](const Request&) { return Answer::silent(); });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    std::uint16_t value = kUntouched;
    Stopwatch clock;
    EXPECT_FALSE(read(&value));
    double seconds = clock.seconds();
    EXPECT_GT(seconds, 1.5);
    // The wait ends by the 2 s bound (the benchmark reports how close); the slack is for a loaded
    // machine only.
    EXPECT_LT(seconds, 2.0 + 0.5);
    EXPECT_EQ(value, valueAfterFailedRead(protocol(), kUntouched));

    // This one first brings the link back in step (at most 2 s more).
    clock = Stopwatch();
    EXPECT_FALSE(write(0x1234));
    seconds = clock.seconds();
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 2.0 + 2.0 + 0.5);
}

TEST_P(ReplyHandling, InstrumentClosingInsteadOfAnsweringFailsAtOnce) {
    startPeer([](const Request&) { return Answer::closeConnection(); });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    std::uint16_t value = kUntouched;
    const Stopwatch clock;
    EXPECT_FALSE(read(&value)) << "a receive of zero bytes is no reply";
    EXPECT_EQ(value, valueAfterFailedRead(protocol(), kUntouched));
    EXPECT_FALSE(write(0x1234));
    EXPECT_LT(clock.seconds(), 1.0);
}

TEST_P(ReplyHandling, ReplyInPiecesIsCollected) {
    // Reply n is cut as splits[n - 1] says: the sizes of its pieces, sent 100 ms apart.
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 3}, {1, 1, 1, 1}, {2, 2}, {3, 1}, {1, 2, 1},
    };
    const Protocol link = protocol();
    startPeer([&splits, link](const Request& request) {
        const Bytes whole =
            isWriteRequest(request)
                ? writeReplyFor(link)
                : readReplyFor(link, static_cast<std::uint16_t>(0x1200 + request.number));
        std::vector<Bytes> pieces;
        std::size_t offset = 0;
        for (const std::size_t size : splits[(request.number - 1) % splits.size()]) {
            if (offset >= whole.size()) break;
            const std::size_t end = std::min(whole.size(), offset + size);
            pieces.emplace_back(whole.begin() + offset, whole.begin() + end);
            offset = end;
        }
        if (offset < whole.size()) pieces.emplace_back(whole.begin() + offset, whole.end());
        return Answer::inPieces(pieces, 50);
    });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    for (int index = 1; index <= static_cast<int>(splits.size()); ++index) {
        SCOPED_TRACE("read " + std::to_string(index));
        std::uint16_t value = 0;
        const Stopwatch clock;
        EXPECT_TRUE(read(&value));
        EXPECT_EQ(value, 0x1200 + index);
        EXPECT_LT(clock.seconds(), 1.5);
        waitForAnswers(index);  // the whole reply, so no piece can reach the next access
    }
    EXPECT_TRUE(write(0x1234)) << "write reply in pieces";
    waitForAnswers(static_cast<int>(splits.size()) + 1);
}

// How long an access waits for a reply whose first bytes came but not the rest: a frame must be
// whole within 250 ms of its first bytes; a command reply has the access's 2 s.
struct WaitBound {
    double minS, maxS;
};
WaitBound incompleteReplyBound(Protocol protocol) {
    return protocol == Protocol::Frame ? WaitBound{0.2, 1.0} : WaitBound{1.5, 2.35};
}

TEST_P(ReplyHandling, TwoSecondBoundCoversAllPiecesOfAReply) {
    // Every piece is within 2 s of the one before, but the whole reply takes 2.4 s.
    const Protocol link = protocol();
    startPeer([link](const Request& request) {
        const Bytes whole = readReplyFor(link, 0x1234);
        return Answer::inPieces(
            {Bytes(whole.begin(), whole.begin() + 1), Bytes(whole.begin() + 1, whole.begin() + 2),
             Bytes(whole.begin() + 2, whole.end())},
            request.number == 1 ? 1200 : 0);
    });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    std::uint16_t value = kUntouched;
    const Stopwatch clock;
    EXPECT_FALSE(read(&value));
    const double seconds = clock.seconds();
    EXPECT_GT(seconds, incompleteReplyBound(protocol()).minS);
    EXPECT_LT(seconds, incompleteReplyBound(protocol()).maxS)
        << "the wait ended only with the last piece";
    EXPECT_EQ(value, valueAfterFailedRead(protocol(), kUntouched));

    waitForAnswers(1);
    value = 0;
    EXPECT_TRUE(read(&value)) << "the slow reply's tail must not spoil the next access";
    EXPECT_EQ(value, 0x1234);
}

TEST_P(ReplyHandling, IncompleteReplyFailsWithinItsBound) {
    // A read examines three bytes on the frame protocol and four on the command protocol.
    const std::size_t needed = protocol() == Protocol::Frame ? 3 : 4;
    const Protocol link = protocol();
    startPeer([link](const Request& request) {
        const Bytes whole = readReplyFor(link, 0x1234);
        const std::size_t keep = static_cast<std::size_t>(request.number);  // 1, 2, ...
        return Answer::reply(Bytes(whole.begin(), whole.begin() + keep));
    });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    for (std::size_t keep = 1; keep < needed; ++keep) {
        SCOPED_TRACE(std::to_string(keep) + " reply bytes");
        std::uint16_t value = kUntouched;
        const Stopwatch clock;
        EXPECT_FALSE(read(&value));
        EXPECT_GT(clock.seconds(), incompleteReplyBound(protocol()).minS);
        EXPECT_LT(clock.seconds(), incompleteReplyBound(protocol()).maxS + 2.0)
            << "bringing the link in step first may add up to 2 s";
        EXPECT_EQ(value, valueAfterFailedRead(protocol(), kUntouched));
    }
}

TEST_P(ReplyHandling, LateReplyIsNotTakenByTheNextAccess) {
    const Protocol link = protocol();
    startPeer([link](const Request& request) {
        const std::uint16_t value = request.number == 1 ? 0x1111 : 0x2222;
        return Answer::reply(readReplyFor(link, value), request.number == 1 ? 2500 : 0);
    });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    std::uint16_t value = kUntouched;
    const Stopwatch clock;
    EXPECT_FALSE(read(&value));
    EXPECT_LT(clock.seconds(), 2.45) << "the wait must end before the late reply arrives";
    waitForAnswers(1);

    value = 0;
    EXPECT_TRUE(read(&value));
    EXPECT_EQ(value, 0x2222) << "the late reply to the first access was taken as the answer";
}

TEST_P(ReplyHandling, TailOfAReplyIsNotTakenByTheNextAccess) {
    // Reply 1 is followed, 100 ms later, by bytes that look like a complete second reply.
    const Protocol link = protocol();
    startPeer([link](const Request& request) {
        if (request.number == 1) {
            return Answer::inPieces({readReplyFor(link, 0x1111), readReplyFor(link, 0x9999)}, 100);
        }
        return Answer::reply(readReplyFor(link, 0x2222));
    });
    ETHTEST_REQUIRE_LISTENING(*peer_);
    ASSERT_TRUE(open());

    std::uint16_t value = 0;
    EXPECT_TRUE(read(&value));
    EXPECT_EQ(value, 0x1111);
    waitForAnswers(1);
    EXPECT_TRUE(read(&value));
    EXPECT_EQ(value, 0x2222);
}

INSTANTIATE_TEST_SUITE_P(Links, ReplyHandling, testing::Values(Protocol::Frame, Protocol::Command),
                         paramName);

}  // namespace
}  // namespace ethtest
