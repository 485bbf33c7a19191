// Fault injection: each --fault mode shapes the replies as documented, on each protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;
using qvtest::SimProcess;

enum class Protocol { Frame, Command };

// What one read of register 9 (firmware revision 0x0105) must bring back.
enum class Expect {
    Reply,         // exactly these bytes within 2 s
    NoReply,       // nothing within 400 ms
    DelayedReply,  // these bytes, not before 300 ms have passed
    SplitReply,    // these bytes, in more than one piece
    Noise,         // as many bytes as given, but not these
    Closed,        // the simulator closes the connection instead
};

struct Step {
    Expect expect;
    // Serves as the exact reply, or for Noise as the genuine bytes that must not appear, where its
    // size sets how many bytes to expect. NoReply and Closed ignore it.
    Bytes bytes;
};

struct FaultCase {
    const char* name;
    // Values for --fault. A suffix such as "@2" or "@1,3" limits the fault to those requests,
    // counted from 1.
    std::vector<std::string> faults;
    Protocol protocol;
    // One read of register 9 per step, in order on a single connection. A Closed step ends the
    // test, so it has to come last.
    std::vector<Step> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const Bytes kFrameReply = frameReplyFor(0x0105);
const Bytes kCommandReply = {0x03, 0x05, 0x01, 0xBA};
// Builds the fault text in kDelay and also sets the lower time limit in the test, so the two
// cannot drift apart.
constexpr int kDelayMs = 300;

class QvsimFaults : public ::testing::TestWithParam<FaultCase> {};

// Starts qvsim with the case's faults and one protocol, then sends a read for each step and checks
// how the reply was shaped. After the last step it also checks that no extra bytes follow.
TEST_P(QvsimFaults, ShapeTheRepliesToRegisterReads) {
    const FaultCase& param = GetParam();
    std::vector<std::string> args = {param.protocol == Protocol::Frame ? "--no-command"
                                                                       : "--no-frame"};
    // The option is repeated for each fault, so CombinedFaults runs with --fault bad-marker@2
    // --fault short@1.
    for (const std::string& fault : param.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    SimProcess sim(args);
    QVTEST_REQUIRE_SIM(sim);
    const bool frame = param.protocol == Protocol::Frame;
    auto client =
        RawClient::connect(sim.address(), frame ? qvtest::kFramePort : qvtest::kCommandPort);
    ASSERT_TRUE(client);

    if (!frame) {
        // The probe is neither faulted nor counted as a request.
        ASSERT_TRUE(client->send("01"));
        // The probe's answer has to be taken off the stream here, or its 0x00 would be read as the
        // first byte of the first reply.
        ASSERT_EQ(client->receive(1, 2000), Bytes{0x00});
    }
    for (std::size_t i = 0; i < param.steps.size(); ++i) {
        const Step& step = param.steps[i];
        SCOPED_TRACE("request " + std::to_string(i + 1));
        // Taken before the send, so the measured time includes the whole delay and a slow send can
        // only lengthen it.
        const auto sent = Clock::now();
        ASSERT_TRUE(client->send(frame ? frameRequest(9) : binaryRead(9)));
        switch (step.expect) {
            case Expect::Reply:
                EXPECT_EQ(client->receive(step.bytes.size(), 2000), step.bytes);
                break;
            case Expect::NoReply:
                // Asking for a single byte is enough: an empty result after 400 ms means that
                // nothing arrived at all.
                EXPECT_EQ(client->receive(1, 400), Bytes{});
                break;
            case Expect::DelayedReply:
                // The 5000 ms is just a generous upper limit. The check that matters is the lower
                // one below, at 300 - 20 = 280 ms.
                EXPECT_EQ(client->receive(step.bytes.size(), 5000), step.bytes);
                EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kDelayMs - 20));
                break;
            case Expect::SplitReply: {
                // Plain "split" names no cut position, so the test does not fix one. It requires
                // that the joined pieces give the whole reply and that there were at least two of
                // them.
                const auto pieces = client->receivePieces(step.bytes.size(), 2000);
                Bytes joined;
                for (const Bytes& piece : pieces)
                    joined.insert(joined.end(), piece.begin(), piece.end());
                EXPECT_EQ(joined, step.bytes);
                EXPECT_GT(pieces.size(), 1u);
                break;
            }
            // Garbage has a known length but no known content, so the size must match and the
            // bytes must differ. For garbage:4 on the frame protocol the comparison uses the first
            // four bytes of the real reply.
            case Expect::Noise: {
                const Bytes got = client->receive(step.bytes.size(), 2000);
                EXPECT_EQ(got.size(), step.bytes.size());
                EXPECT_NE(got, step.bytes);
                break;
            }
            // The request itself is still sent, and the connection ends in place of a reply.
            // Returning skips the final silence check, which needs an open connection.
            case Expect::Closed:
                EXPECT_TRUE(client->closedByPeer(2000));
                return;
        }
    }
    // Nothing beyond the expected bytes follows (a short reply stays short).
    EXPECT_EQ(client->receive(1, 200), Bytes{});
}

const std::string kDelay = "delay:" + std::to_string(kDelayMs);

// On the command reply 03 05 01 BA, short keeps the 03, bad-kind turns the first byte into 04 and
// bad-marker turns the last into 00. The frame protocol has neither of those two bytes, so its
// reply must come through unchanged. CombinedFaults lists its faults out of request order on
// purpose of the check: request 1 is short, request 2 has the bad marker.
INSTANTIATE_TEST_SUITE_P(
    AllModes, QvsimFaults,
    ::testing::Values(
        FaultCase{"SilentFrame", {"silent"}, Protocol::Frame, {{Expect::NoReply, {}}}},
        FaultCase{"SilentCommand", {"silent"}, Protocol::Command, {{Expect::NoReply, {}}}},
        FaultCase{"DelayFrame", {kDelay}, Protocol::Frame, {{Expect::DelayedReply, kFrameReply}}},
        FaultCase{
            "DelayCommand", {kDelay}, Protocol::Command, {{Expect::DelayedReply, kCommandReply}}},
        FaultCase{"SplitFrame", {"split"}, Protocol::Frame, {{Expect::SplitReply, kFrameReply}}},
        FaultCase{
            "SplitCommand", {"split"}, Protocol::Command, {{Expect::SplitReply, kCommandReply}}},
        FaultCase{"ShortFrame", {"short"}, Protocol::Frame, {{Expect::Reply, {0xF0}}}},
        FaultCase{"ShortCommand", {"short"}, Protocol::Command, {{Expect::Reply, {0x03}}}},
        FaultCase{"BadKindCommand",
                  {"bad-kind"},
                  Protocol::Command,
                  {{Expect::Reply, {0x04, 0x05, 0x01, 0xBA}}}},
        FaultCase{"GarbageFrame",
                  {"garbage:4"},
                  Protocol::Frame,
                  {{Expect::Noise, Bytes(kFrameReply.begin(), kFrameReply.begin() + 4)}}},
        FaultCase{
            "GarbageCommand", {"garbage:4"}, Protocol::Command, {{Expect::Noise, kCommandReply}}},
        FaultCase{"BadKindLeavesFrameAlone",
                  {"bad-kind"},
                  Protocol::Frame,
                  {{Expect::Reply, kFrameReply}}},
        FaultCase{"BadMarkerCommand",
                  {"bad-marker"},
                  Protocol::Command,
                  {{Expect::Reply, {0x03, 0x05, 0x01, 0x00}}}},
        FaultCase{"BadMarkerLeavesFrameAlone",
                  {"bad-marker"},
                  Protocol::Frame,
                  {{Expect::Reply, kFrameReply}}},
        FaultCase{
            "CloseAfterTwoFrame",
            {"close-after:2"},
            Protocol::Frame,
            {{Expect::Reply, kFrameReply}, {Expect::Reply, kFrameReply}, {Expect::Closed, {}}}},
        FaultCase{"CloseAfterOneCommand",
                  {"close-after:1"},
                  Protocol::Command,
                  {{Expect::Reply, kCommandReply}, {Expect::Closed, {}}}},
        FaultCase{"SilentOnSecondOnly",
                  {"silent@2"},
                  Protocol::Command,
                  {{Expect::Reply, kCommandReply},
                   {Expect::NoReply, {}},
                   {Expect::Reply, kCommandReply}}},
        FaultCase{"DelayOnFirstAndThird",
                  {kDelay + "@1,3"},
                  Protocol::Frame,
                  {{Expect::DelayedReply, kFrameReply},
                   {Expect::Reply, kFrameReply},
                   {Expect::DelayedReply, kFrameReply}}},
        FaultCase{"CombinedFaults",
                  {"bad-marker@2", "short@1"},
                  Protocol::Command,
                  {{Expect::Reply, {0x03}}, {Expect::Reply, {0x03, 0x05, 0x01, 0x00}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A reply split at a chosen byte -----------------------------------------------------------

struct SplitAtCase {
    const char* name;
    Protocol protocol;
    // Has the form split:<bytes>:<gap in ms>. The gap must equal kGapMs, because the test takes
    // its time limits from that constant and not from this text.
    const char* fault;
    // Must not exceed the reply's size, since it is used as an offset into it. The cut at 300
    // therefore gives 256 here, the whole frame reply.
    std::size_t firstPiece;  // bytes that come at once; the rest follows after the gap
};

void PrintTo(const SplitAtCase& c, std::ostream* os) { *os << c.name; }

class QvsimSplitAt : public ::testing::TestWithParam<SplitAtCase> {};

constexpr int kGapMs = 400;

// Checks the place of the cut by time: the head must arrive alone well within the gap, and the
// tail no earlier than the gap allows.
TEST_P(QvsimSplitAt, SendsTheFirstBytesThenTheRestAfterTheGap) {
    const SplitAtCase& param = GetParam();
    const bool frame = param.protocol == Protocol::Frame;
    SimProcess sim({frame ? "--no-command" : "--no-frame", "--fault", param.fault});
    QVTEST_REQUIRE_SIM(sim);
    auto client =
        RawClient::connect(sim.address(), frame ? qvtest::kFramePort : qvtest::kCommandPort);
    ASSERT_TRUE(client);
    if (!frame) {
        // As in the fault tests, the probe's one-byte answer is consumed first so that it cannot
        // be mistaken for the start of the head.
        ASSERT_TRUE(client->send("01"));
        ASSERT_EQ(client->receive(1, 2000), Bytes{0x00});
    }
    const Bytes& whole = frame ? kFrameReply : kCommandReply;
    const Bytes head(whole.begin(), whole.begin() + static_cast<long>(param.firstPiece));
    const Bytes tail(whole.begin() + static_cast<long>(param.firstPiece), whole.end());

    ASSERT_TRUE(client->send(frame ? frameRequest(9) : binaryRead(9)));
    const auto sent = Clock::now();
    // Asks for the whole reply but waits just 200 ms, half the gap. Getting exactly the head shows
    // that the rest was held back. A longer wait than the gap would collect the tail too.
    EXPECT_EQ(client->receive(whole.size(), kGapMs / 2), head);
    // With an uncut reply everything has already arrived, so there is no gap to measure and the
    // time check below would fail.
    if (tail.empty()) return;
    EXPECT_EQ(client->receive(tail.size(), 5000), tail);
    // Allows 20 ms of slack below the gap, so the limit is 380 ms. The clock starts once the send
    // has returned, which may be slightly after qvsim began to answer.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kGapMs - 20));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvsimSplitAt,
    ::testing::Values(SplitAtCase{"FrameAfterThreeBytes", Protocol::Frame, "split:3:400", 3},
                      SplitAtCase{"CommandAfterOneByte", Protocol::Command, "split:1:400", 1},
                      // A cut beyond the reply leaves it whole.
                      SplitAtCase{"FrameCutPastTheEnd", Protocol::Frame, "split:300:400", 256}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writes that await no answer --------------------------------------------------------------

struct BootLoaderCase {
    const char* name;
    // Added after --no-command, so an empty list means qvsim runs without any boot loader page.
    std::vector<std::string> args;
    std::uint16_t word;  // a frame write word
    bool answered;
};

void PrintTo(const BootLoaderCase& c, std::ostream* os) { *os << c.name; }

class QvsimBootLoaderWrite : public ::testing::TestWithParam<BootLoaderCase> {};

// Writes 0xBEEF, checks whether an answer comes, then reads the word back. The read back shows
// that an unanswered write was stored all the same.
TEST_P(QvsimBootLoaderWrite, IsStoredAndAnsweredOnlyWhenAskedFor) {
    const BootLoaderCase& param = GetParam();
    std::vector<std::string> args = {"--no-command"};
    args.insert(args.end(), param.args.begin(), param.args.end());
    SimProcess sim(args);
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->send(frameRequest(param.word, 0xBEEF)));
    // An expected answer may take up to 2000 ms and returns as soon as it is complete, while
    // expected silence costs the full 400 ms.
    EXPECT_EQ(client->receive(kFrameReplySize, param.answered ? 2000 : 400),
              param.answered ? frameReplyFor(0xBEEF) : Bytes{});
    // Masking with 0x7FFF clears the write flag in bit 15, so the write word 0xF805 is read back
    // as 0x7805.
    EXPECT_EQ(frameRead(*client, param.word & 0x7FFF), 0xBEEF);
}

// The page is in bits 11 to 14 of the word. 0xF805 without its write flag is 0x7805, and 0x7805 /
// 0x800 gives page 15. In the same way 0xF005 is on page 14 and so is answered, and 0x8805 is on
// page 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvsimBootLoaderWrite,
    ::testing::Values(
        BootLoaderCase{"AnsweredWithoutABootLoaderPage", {}, 0xF805, true},
        BootLoaderCase{
            "UnansweredOnTheBootLoaderPage", {"--boot-loader-page", "15"}, 0xF805, false},
        BootLoaderCase{"AnsweredWhenAsked",
                       {"--boot-loader-page", "15", "--answer-boot-loader"},
                       0xF805,
                       true},
        BootLoaderCase{"OtherPagesAnswered", {"--boot-loader-page", "15"}, 0xF005, true},
        BootLoaderCase{"PageOne", {"--boot-loader-page", "1"}, 0x8805, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The word 0x7805 is on page 15, the boot loader page, yet the command protocol acknowledges the
// write without --answer-boot-loader. Leaving writes unanswered is limited to frames.
TEST(QvsimBootLoaderWrite, IsAcknowledgedOverTheCommandProtocol) {
    SimProcess sim({"--no-frame", "--boot-loader-page", "15"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);
    EXPECT_TRUE(commandWrite(*client, 0x7805, 0x1234));
    EXPECT_EQ(commandRead(*client, 0x7805), 0x1234);
}

}  // namespace
}  // namespace simtest
