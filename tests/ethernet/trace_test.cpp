// The opt-in wire trace as a user turns it on: QVCONNECTOR_TRACE names a file before the first
// instance is made, and every event of every instance becomes one whole line there.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"
#include "support/trace_file.h"

namespace ethtest {
namespace {

// Drives the library through its C interface against a scripted peer, then reads the trace file
// back to see what was recorded. The file and the instance numbering are shared by the whole
// process, so a test first works out its own instance number, keeps only that instance's events,
// and matches them against patterns. The trace file is set up by this initializer, which runs
// before the tests and so before any of them makes an instance.
const bool kOwnTrace = (qvtest::useOwnTraceFile(), true);

using qvtest::allTraceLines;

// Lines of one instance, without the timestamp and instance prefix.
std::vector<std::string> eventsOf(int instance) {
    // Group 1 is the instance number and group 2 the event text: "qvconnector 12.000345 #3 close
    // link=frame" yields "close link=frame" for instance 3. Lines that do not fit the pattern are
    // skipped, not reported.
    const std::regex prefix(R"(^qvconnector [0-9]+\.[0-9]{6} #([0-9]+) (.*)$)");
    std::vector<std::string> events;
    for (const std::string& line : allTraceLines()) {
        std::smatch match;
        if (std::regex_match(line, match, prefix) && std::stoi(match[1]) == instance) {
            events.push_back(match[2]);
        }
    }
    return events;
}

// The instance number that the next instance made in this process will get.
int nextInstance() {
    // Starting from 0 makes the result 1 when no line carries a number. With #1 to #3 in the file
    // it is 4, so callers subtract 1 to get the newest instance, which must already have written a
    // line.
    int highest = 0;
    const std::regex number(R"(^qvconnector \S+ #([0-9]+) )");
    for (const std::string& line : allTraceLines()) {
        std::smatch match;
        if (std::regex_search(line, match, number))
            highest = std::max(highest, std::stoi(match[1]));
    }
    return highest + 1;
}

// The pattern has to cover the whole event, not just a part of it, hence the trailing ".*" where
// only the start matters.
bool contains(const std::vector<std::string>& events, const std::string& pattern) {
    const std::regex wanted(pattern);
    for (const std::string& event : events) {
        if (std::regex_match(event, wanted)) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& event : events) text += event + "\n";
    return text;
}

TEST(Trace, FrameOpenRequestAndReply) {
    ScriptedPeer peer(testAddress(), {kFramePort},
                      [](const Request&) { return Answer::reply(frameReply(0x0105)); });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    std::uint16_t value = 0;
    ASSERT_TRUE(qvconnector_accessRegister(instance.get(), 0, 0, 9, &value));
    qvconnector_closeConnection(instance.get());

    // Instances are numbered in the order they were made; this test's is the only one so far
    // in this process when run on its own, but count from the file to be sure.
    const std::vector<std::string> events = eventsOf(nextInstance() - 1);
    EXPECT_TRUE(contains(
        events, "connect addr=" + peer.address() + " port=6653 result=connected ms=[0-9]+"))
        << joined(events);
    // Both messages are 256 bytes: here 8 spelled out and 248 zeros, with register 9 in the fifth
    // byte.
    EXPECT_TRUE(contains(events, "request link=frame hex=f000000009000000(00){248}"))
        << joined(events);
    // The value 0x0105 travels low byte first, as 05 01 after the f0; 3 bytes and 253 zeros again
    // make 256.
    EXPECT_TRUE(contains(events, "reply link=frame ms=[0-9]+ hex=f00501(00){253}"))
        << joined(events);
    EXPECT_TRUE(contains(events, "close link=frame")) << joined(events);
}

TEST(Trace, CommandOpenWithProbeAndATimeOutThenResync) {
    // Only request 1 goes unanswered, so the first access times out and the second one finds a
    // peer that replies.
    auto peer = makeLinkPeer(Protocol::Command, testAddress(), [](const Request& request) {
        return request.number == 1 ? Answer::silent()
                                   : Answer::reply(readReplyFor(Protocol::Command, 0x0105));
    });
    ETHTEST_REQUIRE_LISTENING(*peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
    std::uint16_t value = 0;
    EXPECT_FALSE(qvconnector_accessRegister(instance.get(), 0, 0, 9, &value));
    EXPECT_TRUE(qvconnector_accessRegister(instance.get(), 0, 0, 9, &value));

    const std::vector<std::string> events = eventsOf(nextInstance() - 1);
    const std::string at = "connect addr=" + peer->address();
    // The frame port is tried first; its refusal is what leads the open on to port 7.
    EXPECT_TRUE(contains(events, at + " port=6653 result=refused ms=[0-9]+")) << joined(events);
    EXPECT_TRUE(contains(events, at + " port=7 result=connected ms=[0-9]+")) << joined(events);
    EXPECT_TRUE(contains(events, "probe result=binary ms=[0-9]+")) << joined(events);
    EXPECT_TRUE(contains(events, "request link=command hex=030900")) << joined(events);
    // Accepts 1900 to 2099 ms, a margin around a 2 s time-out; got=0 means that not one byte of a
    // reply had come.
    EXPECT_TRUE(contains(events, "timeout link=command ms=(19[0-9][0-9]|20[0-9][0-9]) got=0"))
        << joined(events);
    // After the time-out the link is reconnected before it is used again, so a late reply to the
    // first request cannot be taken for the answer to the second.
    EXPECT_TRUE(contains(events, "resync link=command how=reconnect result=ok ms=[0-9]+"))
        << joined(events);
    EXPECT_TRUE(contains(events, "reply link=command ms=[0-9]+ hex=030501ba")) << joined(events);
}

TEST(Trace, RefusedAddressTextIsNamedAndNothingIsAttempted) {
    // The broadcast address parses as four octets; the parser itself refuses it, so no
    // connection is attempted (a connect to it would fail too, which would hide the difference).
    for (const char* text : {"127.0.0.0x8", "255.255.255.255"}) {
        SCOPED_TRACE(text);
        // A new instance for each text gives each its own number, so the events of one text cannot
        // satisfy or spoil the checks of the other.
        Instance instance = makeInstance();
        EXPECT_FALSE(qvconnector_openConnection(instance.get(), text));
        const std::vector<std::string> events = eventsOf(nextInstance() - 1);
        EXPECT_TRUE(contains(events, std::string("address text=") + text + " result=invalid"))
            << joined(events);
        EXPECT_FALSE(contains(events, "connect .*")) << joined(events);
    }
}

TEST(Trace, CallOnAnInstanceAnotherThreadIsInsideFailsAtOnceAndSaysWhy) {
    // The reply to the first read comes after 1 s; a second thread calls while it is awaited.
    ScriptedPeer peer(testAddress(), {kFramePort}, [](const Request& request) {
        return Answer::reply(frameReply(0x0105), request.number == 1 ? 1000 : 0);
    });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    // Taken while this instance is the newest one; the number stays valid for the lookup at the
    // end.
    const int number = nextInstance() - 1;
    bool firstOk = false;
    std::thread first([&] {
        std::uint16_t value = 0;
        firstOk = qvconnector_accessRegister(instance.get(), 0, 0, 9, &value) && value == 0x0105;
    });
    // Once the peer has the request, the first thread is known to be inside its call; without this
    // wait the second call could get in first and not be refused.
    ASSERT_TRUE(peer.waitForRequests(kFramePort, 1));
    const Stopwatch clock;
    std::uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(instance.get(), &ip));
    // Half of the 1 s reply delay: a call that queued behind the first would take nearly the full
    // second.
    EXPECT_LT(clock.seconds(), 0.5) << "a busy instance is refused, not waited for";
    // The join must come before firstOk is read, as it is a plain bool written by the other
    // thread.
    first.join();
    EXPECT_TRUE(firstOk);
    std::uint16_t value = 0;
    EXPECT_TRUE(qvconnector_accessRegister(instance.get(), 0, 0, 9, &value)) << "free again";
    EXPECT_TRUE(contains(eventsOf(number), "busy call=ipReader")) << joined(eventsOf(number));
}

TEST(Trace, LinesOfManyThreadsStayWhole) {
    ScriptedPeer peer(testAddress(), {kFramePort},
                      [](const Request&) { return Answer::reply(frameReply(0x0105)); });
    ETHTEST_REQUIRE_LISTENING(peer);
    constexpr int kThreads = 8;
    // Workers only count failed calls, one open and 50 accesses each; the main thread checks the
    // total after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&peer, &failures] {
            Instance instance = makeInstance();
            if (!qvconnector_openConnection(instance.get(), peer.address().c_str())) ++failures;
            for (int access = 0; access < 50; ++access) {
                std::uint16_t value = 0;
                if (!qvconnector_accessRegister(instance.get(), 0, 0, 9, &value)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);

    // An event word followed by key=value pairs without spaces in the values. A line with another
    // spliced into it fails, since the second "qvconnector" would stand where a pair is expected.
    const std::regex whole(R"(^qvconnector [0-9]+\.[0-9]{6} #[0-9]+ [a-z-]+( [a-z]+=[^ ]+)*$)");
    int requests = 0;
    for (const std::string& line : allTraceLines()) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        if (line.find(" request link=frame ") != std::string::npos) ++requests;
    }
    // 8 threads with 50 accesses make 400 requests. It is a lower bound because frame requests of
    // earlier tests in the same process are in the file too.
    EXPECT_GE(requests, kThreads * 50);
}

}  // namespace
}  // namespace ethtest
