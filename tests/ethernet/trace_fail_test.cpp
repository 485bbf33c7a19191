// The library's own account of a failed call: every export that returns false writes one
// `fail` line naming the call, the failure's kind and its reason, on the number that the
// instance's `create` line gave its handle. Each failure here is produced for real, against
// qvsim's faults or a scripted instrument on the loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "protocol_link.h"
#include "support/sim_process.h"
#include "support/trace_file.h"

namespace ethtest {
namespace {

using qvtest::allTraceLines;
using qvtest::describe;
using qvtest::expectOneFail;
using qvtest::FailLine;
using qvtest::instanceNumberOf;
using qvtest::TraceMark;

// The comma operator runs useOwnTraceFile() while this program's globals are being initialised,
// ahead of the first test, and then yields true just to give the constant a value. Selecting the
// trace file inside a test would come too late for library calls made by earlier tests.
const bool kOwnTrace = (qvtest::useOwnTraceFile(), true);

// Reads register 9 and drops its value, since the tests here care about success or failure and the
// trace line. Its signature matches RefusedCase::call, so it can stand in that table directly.
bool readRevision(ConnectorInstance* instance) {
    std::uint16_t value = 0;
    return qvconnector_accessRegister(instance, 0, 0, 9, &value) != 0;
}

// Handles are addresses and can repeat, while the numbers on create lines keep growing. The other
// tests rely on this when they look up an instance's number through its handle.
TEST(FailLines, CreateNamesTheHandleAndAReusedHandleMapsAnew) {
    Instance first = makeInstance();
    // Looked up while the first instance is still alive: once its address is reused, the same
    // lookup would return the newer instance's number.
    const int firstNumber = instanceNumberOf(first.get());
    ASSERT_GT(firstNumber, 0) << "no create line for the handle";
    ConnectorInstance* const handle = first.get();
    // Destroying the first instance before making the second is what lets the address come round
    // again. From here on `handle` is compared as an address and never passed to the library.
    first.reset();
    // The allocator is free to hand the same address out again; whenever it does, the newer
    // create line is the one that counts.
    Instance second = makeInstance(QVCONNECTOR_USB);
    const int secondNumber = instanceNumberOf(second.get());
    EXPECT_GT(secondNumber, firstNumber);
    // Reuse is up to the allocator, so this check may not run at all. The growth of the numbers is
    // checked either way.
    if (second.get() == handle) {
        EXPECT_EQ(instanceNumberOf(handle), secondNumber);
    }
    const std::vector<std::string> lines = allTraceLines();
    bool usbKind = false;
    for (const std::string& line : lines) {
        // The `#` before the number and the space after it keep numbers apart: with number 2, "#2
        // create " is not found in a line holding "#12 create ". Both parts must be on the same
        // line for it to count.
        usbKind |=
            line.find("#" + std::to_string(secondNumber) + " create ") != std::string::npos &&
            line.find(" kind=usb") != std::string::npos;
    }
    EXPECT_TRUE(usbKind);
}

// ---- The shared case file --------------------------------------------------------------------
//
// tests/shared/trace_reasons.json: failures qvsim (or its absence) produces, each with the
// call that fails and the kind and reason of its fail line. An open case is followed by an
// access, which finds no connection; an access case (its fault covers the first request) by
// one that works.

struct ReasonCase {
    // Becomes part of the GoogleTest test name, so it must be unique within the file and hold only
    // letters, digits and underscores.
    std::string name;
    std::vector<std::string> simArgs;
    // True when the entry's "sim" is an array, even an empty one, which starts the simulator
    // without extra arguments. For another value, such as null, no simulator runs.
    bool sim = false;
    // Used when no simulator runs; a running simulator's own address replaces it. When it is empty
    // too, the test falls back to testAddress().
    std::string address;  // instead of the simulator's
    // "openConnection" makes the opening itself the failing call. With other values the test
    // performs a register read and expects the fail line to carry this name.
    std::string call;
    std::string kind;
    std::string reason;
    // When not empty, `reason` is ignored and this regular expression has to match the whole
    // reason, not just a part of it. It suits reasons whose text varies from run to run.
    std::string reasonPattern;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

// Builds the parameter list for the suite below, so it runs while GoogleTest registers tests,
// outside any test body. Problems here cannot be reported by an assertion.
std::vector<ReasonCase> reasonCases() {
    std::ifstream file(QV_TRACE_REASONS_FILE);
    // The last argument turns parse exceptions off: a missing or malformed file gives a discarded
    // value, which is not an array, and so an empty list. FileIsRead turns that empty list into a
    // failure.
    const nlohmann::json cases = nlohmann::json::parse(file, nullptr, false);
    std::vector<ReasonCase> result;
    if (!cases.is_array()) return result;
    for (const nlohmann::json& entry : cases) {
        ReasonCase c;
        // at() throws when the key is absent, so "name", "sim", "call" and "kind" are mandatory in
        // each entry; value() further down makes the other keys optional, with an empty string as
        // default.
        c.name = entry.at("name").get<std::string>();
        c.sim = entry.at("sim").is_array();
        if (c.sim) c.simArgs = entry.at("sim").get<std::vector<std::string>>();
        c.address = entry.value("address", "");
        c.call = entry.at("call").get<std::string>();
        c.kind = entry.at("kind").get<std::string>();
        c.reason = entry.value("reason", "");
        c.reasonPattern = entry.value("reason_pattern", "");
        result.push_back(c);
    }
    return result;
}

class SharedReasonCases : public testing::TestWithParam<ReasonCase> {};

TEST_P(SharedReasonCases, FailLineAndTheNextCall) {
    const ReasonCase& c = GetParam();
    // Declared ahead of the instance, so it is destroyed after it and the simulator outlives the
    // connection.
    std::unique_ptr<qvtest::SimProcess> sim;
    std::string address = c.address.empty() ? testAddress() : c.address;
    if (c.sim) {
        sim = std::make_unique<qvtest::SimProcess>(c.simArgs);
        QVTEST_REQUIRE_SIM(*sim);
        address = sim->address();
    }
    Instance instance = makeInstance();
    const int number = instanceNumberOf(instance.get());
    const bool opening = c.call == "openConnection";
    // An access case needs a working connection first, so that the access is what fails. Without a
    // simulator there is nothing to open, and the access runs on a never opened instance.
    if (!opening && sim) {
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), address.c_str()));
    }

    // Taken after the preparatory open, so that the lines counted below come from the failing call
    // alone.
    const TraceMark mark;
    EXPECT_FALSE(opening ? qvconnector_openConnection(instance.get(), address.c_str())
                         : readRevision(instance.get()));
    const std::vector<FailLine> fails = mark.failsSince();
    // This has to be an ASSERT: the lines below index fails[0], which does not exist when the list
    // is empty.
    ASSERT_EQ(fails.size(), 1u) << describe(fails);
    EXPECT_EQ(fails[0].instance, number);
    EXPECT_EQ(fails[0].call, c.call);
    EXPECT_EQ(fails[0].kind, c.kind);
    if (c.reasonPattern.empty()) {
        EXPECT_EQ(fails[0].reason, c.reason);
    } else {
        EXPECT_TRUE(std::regex_match(fails[0].reason, std::regex(c.reasonPattern)))
            << fails[0].reason;
    }

    // A second mark separates the follow-up access from the failure just checked; with the first
    // mark its result would be mixed with the earlier fail line.
    const TraceMark next;
    if (opening || !sim) {
        EXPECT_FALSE(readRevision(instance.get()));
        expectOneFail(next, number, "accessRegister", "not-open", "connection not open");
    } else {
        // The same instance must recover without being opened again by the caller, and the
        // recovery must leave no fail line behind.
        EXPECT_TRUE(readRevision(instance.get()));
        EXPECT_TRUE(next.failsSince().empty()) << describe(next.failsSince());
    }
}

INSTANTIATE_TEST_SUITE_P(File, SharedReasonCases, testing::ValuesIn(reasonCases()),
                         [](const testing::TestParamInfo<ReasonCase>& info) {
                             return info.param.name;
                         });

// A plain TEST, so it runs even when reasonCases() is empty and the parameterised suite has no
// cases to fail. The floor of 10 also catches a file that lost most of its entries.
TEST(SharedReasonCases, FileIsRead) { EXPECT_GE(reasonCases().size(), 10u); }

// Runs the same exchange over both protocols, which must give the same kind and the same reason
// text.
TEST(FailLines, ClosedByTheInstrument) {
    for (const Protocol protocol : {Protocol::Frame, Protocol::Command}) {
        SCOPED_TRACE(protocolName(protocol));
        auto peer = makeLinkPeer(
            protocol, testAddress(protocolName(protocol)), [protocol](const Request& request) {
                // Request numbers have to run on across connections: the read after the reconnect
                // is answered because its request is no longer number 1. If counting restarted,
                // that read would be closed on as well.
                return request.number == 1 ? Answer::closeConnection()
                                           : Answer::reply(readReplyFor(protocol, 0x0105));
            });
        ETHTEST_REQUIRE_LISTENING(*peer);
        Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
        const TraceMark mark;
        EXPECT_FALSE(readRevision(instance.get()));
        expectOneFail(mark, instanceNumberOf(instance.get()), "accessRegister", "closed",
                      "closed by the instrument");
        EXPECT_TRUE(readRevision(instance.get())) << "the next access reconnects";
    }
}

TEST(FailLines, InstrumentStreamingOutOfTurn) {
    // After its first answer the instrument talks on, faster than it can be read.
    for (const Protocol protocol : {Protocol::Frame, Protocol::Command}) {
        SCOPED_TRACE(protocolName(protocol));
        auto peer = makeLinkPeer(
            protocol, testAddress(protocolName(protocol)), [protocol](const Request& request) {
                Bytes reply = readReplyFor(protocol, 0x0105);
                if (request.number != 1) return Answer::reply(reply);
                // The filler byte 0x55 is recognisable in the trace: two of them print as the
                // "5555" that one of the accepted reasons below begins its dump with.
                return Answer::replyThenStream(reply, 50, Bytes(65536, 0x55), 6000);
            });
        ETHTEST_REQUIRE_LISTENING(*peer);
        Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
        ASSERT_TRUE(readRevision(instance.get()));
        // Waits until the peer has recorded its first answer as sent on the latest connection, so
        // that the second read meets an instrument already past its proper reply.
        ASSERT_TRUE(peer->waitUntil([](const std::vector<ConnectionRecord>& records) {
            return !records.empty() && records.back().answersSent == 1;
        }));
        const TraceMark mark;
        EXPECT_FALSE(readRevision(instance.get()));
        // Whether the stream was still coming when the request was due, or its bytes met the
        // reply, depends on the moment: either way the reply is not the instrument's answer.
        const std::vector<FailLine> fails = mark.failsSince();
        ASSERT_EQ(fails.size(), 1u) << describe(fails);
        EXPECT_EQ(fails[0].kind, "garbled");
        const std::string& reason = fails[0].reason;
        // rfind(prefix, 0) == 0 tests whether the reason starts with the prefix, so the lengths
        // and bytes that follow may differ between runs. The first alternative has no varying part
        // and is compared whole.
        EXPECT_TRUE(reason == "unasked bytes still arriving at the deadline" ||
                    reason.rfind("reply of ", 0) == 0 ||
                    reason.rfind("reply failed its checks (5555", 0) == 0)
            << reason;
        EXPECT_TRUE(readRevision(instance.get())) << "the next access reconnects";
    }
}

TEST(FailLines, ReconnectRefusedAfterTheInstrumentWentAway) {
    // Held by pointer so that the simulator can be ended in the middle of the test, while the
    // instance lives on.
    auto sim = std::make_unique<qvtest::SimProcess>(std::vector<std::string>{"--fault", "silent"});
    QVTEST_REQUIRE_SIM(*sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), sim->address().c_str()));
    // The unanswered read makes the next access reconnect first. Its own fail line falls before
    // the mark and is not counted.
    EXPECT_FALSE(readRevision(instance.get()));
    // With the simulator gone nothing listens on the port, so the reconnect is refused, and the
    // kind becomes "unreachable" rather than "timeout".
    sim.reset();
    const TraceMark mark;
    EXPECT_FALSE(readRevision(instance.get()));
    expectOneFail(mark, instanceNumberOf(instance.get()), "accessRegister", "unreachable",
                  "reconnect failed, port 6653 refused");
}

// A reader makes two accesses; against a silent instrument both go unanswered, with a reconnect
// between them, and the reason gives that account and a total that is the time the call took.
TEST(FailLines, SilentReaderSaysWhatItWaitedForInAll) {
    qvtest::SimProcess sim({"--fault", "silent"});
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), sim.address().c_str()));
    const TraceMark mark;
    std::uint32_t ip = 0;
    // The clock encloses just the one call, because its duration is compared with the total that
    // the library writes in the reason.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(qvconnector_ipReader(instance.get(), &ip));
    const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count();
    const std::vector<FailLine> fails = mark.failsSince();
    ASSERT_EQ(fails.size(), 1u) << describe(fails);
    EXPECT_EQ(fails[0].kind, "timeout");
    std::smatch total;
    // The pattern fixes the whole account and captures the seconds and the single digit of tenths
    // separately.
    ASSERT_TRUE(std::regex_match(
        fails[0].reason, total,
        std::regex(R"(no reply within 2 s; 2 requests failed, 1 reconnect: (\d+)\.(\d) s in all)")))
        << fails[0].reason;
    // Joins the two captures into tenths of a second: "4.1" gives 4 * 10 + 1 = 41. Two waits of 2
    // s each make 40 the least possible total.
    const long long statedTenths = std::stoll(total[1]) * 10 + std::stoll(total[2]);
    // The stated total is the call's own time, to the tenth it is written in.
    EXPECT_GE(statedTenths, 40);
    // Compares in milliseconds: a stated 4.1 s is 4100, so a measured 4063 ms differs by 37 and
    // passes. The tolerance of 100 ms is one unit of the last digit written.
    EXPECT_LE(std::llabs(statedTenths * 100 - tookMs), 100) << tookMs << " ms";
}

// ---- Calls the library refuses itself
// ------------------------------------------------------------

TEST(FailLines, CallOnAnInstanceAnotherThreadIsInside) {
    // The delayed answer keeps the first thread inside its call; the delay must outlast the 300 ms
    // sleep below, or the second call would find the instance free.
    qvtest::SimProcess sim({"--fault", "delay:1000@1"});
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), sim.address().c_str()));
    const int number = instanceNumberOf(instance.get());
    std::atomic<bool> started{false};
    // Not atomic, because the main thread reads it only after join(), which orders the write
    // before the read.
    bool firstOk = false;
    std::thread first([&] {
        started = true;
        firstOk = readRevision(instance.get());
    });
    while (!started) std::this_thread::yield();
    // `started` says that the thread is running, not that it has entered the library; the sleep
    // gives it time to get inside the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const TraceMark mark;
    std::uint32_t ip = 0;
    // EXPECT rather than ASSERT: returning from the test before join() would destroy a joinable
    // std::thread, which terminates the program.
    EXPECT_FALSE(qvconnector_ipReader(instance.get(), &ip));
    first.join();
    EXPECT_TRUE(firstOk);
    expectOneFail(mark, number, "ipReader", "busy", "another call was under way on the instance");
}

struct RefusedCase {
    const char* name;
    // Handed to makeInstance() as it is, so a case can also use a kind the library does not know.
    std::int32_t interfaceKind;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    bool (*call)(ConnectorInstance*);
    const char* callName;
    const char* kind;
    const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class FailLinesOfRefusedCall : public testing::TestWithParam<RefusedCase> {};

// These calls are refused without a simulator or any peer, on an instance that was just made and
// never opened.
TEST_P(FailLinesOfRefusedCall, SaysWhyAtOnce) {
    const RefusedCase& c = GetParam();
    Instance instance = makeInstance(c.interfaceKind);
    const TraceMark mark;
    const Stopwatch clock;
    EXPECT_FALSE(c.call(instance.get()));
    // The half second bound shows that the refusal came without waiting on a network timeout,
    // which takes 2 s per unanswered request.
    EXPECT_LT(clock.seconds(), 0.5);
    expectOneFail(mark, instanceNumberOf(instance.get()), c.callName, c.kind, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailLinesOfRefusedCall,
    testing::Values(
        RefusedCase{"AccessNeverOpened", QVCONNECTOR_ETHERNET, readRevision, "accessRegister",
                    "not-open", "connection not open"},
        RefusedCase{"CloseNeverOpened", QVCONNECTOR_ETHERNET,
                    [](ConnectorInstance* i) { return qvconnector_closeConnection(i) != 0; },
                    "closeConnection", "not-open", "connection not open"},
        RefusedCase{
            "NullAddress", QVCONNECTOR_ETHERNET,
            [](ConnectorInstance* i) { return qvconnector_openConnection(i, nullptr) != 0; },
            "openConnection", "argument", "argument address is null"},
        RefusedCase{"NullWord", QVCONNECTOR_ETHERNET,
                    [](ConnectorInstance* i) {
                        // The instance is not open either, yet the expected reason is the null
                        // pointer: arguments are checked before the connection state. The other
                        // null cases rest on the same order.
                        return qvconnector_accessRegister(i, 0, 0, 9, nullptr) != 0;
                    },
                    "accessRegister", "argument", "argument value is null"},
        RefusedCase{"NullMac", QVCONNECTOR_ETHERNET,
                    [](ConnectorInstance* i) { return qvconnector_MACAddrReader(i, nullptr) != 0; },
                    "MACAddrReader", "argument", "argument mac is null"},
        RefusedCase{
            "NullBootLoaderData", QVCONNECTOR_ETHERNET,
            [](ConnectorInstance* i) { return qvconnector_bootLoader(i, 1, 0, 0, nullptr) != 0; },
            "bootLoader", "argument", "argument data is null"},
        RefusedCase{"BootLoaderNeverOpened", QVCONNECTOR_ETHERNET,
                    [](ConnectorInstance* i) {
                        // A valid buffer gets the call past the argument check, so that the
                        // missing connection is what it reports, unlike in NullBootLoaderData.
                        const std::uint8_t data[2] = {1, 2};
                        return qvconnector_bootLoader(i, 1, 0, 0, data) != 0;
                    },
                    "bootLoader", "not-open", "connection not open"},
        RefusedCase{"UnknownInterfaceKind", 7,
                    [](ConnectorInstance* i) {
                        // Making an instance of an unknown kind still yields a handle; the kind is
                        // refused when a call is made, ahead of the check for an open connection.
                        std::uint32_t ip = 0;
                        return qvconnector_ipReader(i, &ip) != 0;
                    },
                    "ipReader", "argument", "interface kind 7 unknown"},
        RefusedCase{"CompatibleModeOverUsb", QVCONNECTOR_USB,
                    [](ConnectorInstance* i) {
                        // This instance is not open either, so "unsupported" must win over
                        // "not-open".
                        std::uint32_t ip = 0;
                        return qvconnector_compatibleModeIpReader(i, &ip) != 0;
                    },
                    "compatibleModeIpReader", "unsupported", "not supported over USB"},
        RefusedCase{"CompatibleModeChangeOverUsb", QVCONNECTOR_USB,
                    [](ConnectorInstance* i) {
                        return qvconnector_compatibleModeIpChanger(i, 0x0100007F) != 0;
                    },
                    "compatibleModeIpChanger", "unsupported", "not supported over USB"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Failures that belong to no instance are written under number 0, which real instances do not get:
// their numbers start above 0.
TEST(FailLines, NullInstanceAndNullSlotsAreTheProcessLines) {
    const TraceMark mark;
    EXPECT_FALSE(qvconnector_closeConnection(nullptr));
    EXPECT_FALSE(qvconnector_getQVDevices(nullptr));
    const std::vector<FailLine> fails = mark.failsSince();
    // Both calls are covered by one mark, so the lines are also checked to come in the order of
    // the calls.
    ASSERT_EQ(fails.size(), 2u) << describe(fails);
    EXPECT_EQ(fails[0].instance, 0);
    EXPECT_EQ(fails[0].call, "closeConnection");
    EXPECT_EQ(fails[0].kind, "argument");
    EXPECT_EQ(fails[0].reason, "null instance");
    EXPECT_EQ(fails[1].instance, 0);
    EXPECT_EQ(fails[1].call, "getQVDevices");
    EXPECT_EQ(fails[1].kind, "argument");
    EXPECT_EQ(fails[1].reason, "argument slots is null");
}

// Every export that can return false names itself in its line, each on a null instance.
TEST(FailLines, EveryExportNamesItself) {
    // Valid targets for the output pointers, so that the null instance is the one thing wrong with
    // each call.
    std::uint32_t word32 = 0;
    std::uint64_t word64 = 0;
    std::uint16_t word16 = 0;
    const std::uint8_t data[2] = {0, 0};
    const struct {
        const char* call;
        // std::function instead of a function pointer, because several entries capture the
        // variables above by reference. They stay in scope for the whole loop.
        std::function<QvBool()> run;
    } exports[] = {
        {"openConnection", [] { return qvconnector_openConnection(nullptr, "127.0.0.1"); }},
        {"closeConnection", [] { return qvconnector_closeConnection(nullptr); }},
        {"ipReader", [&] { return qvconnector_ipReader(nullptr, &word32); }},
        {"maskReader", [&] { return qvconnector_maskReader(nullptr, &word32); }},
        {"gatewayReader", [&] { return qvconnector_gatewayReader(nullptr, &word32); }},
        {"MACAddrReader", [&] { return qvconnector_MACAddrReader(nullptr, &word64); }},
        {"ipChanger", [] { return qvconnector_ipChanger(nullptr, 1); }},
        {"maskChanger", [] { return qvconnector_maskChanger(nullptr, 1); }},
        {"gatewayChanger", [] { return qvconnector_gatewayChanger(nullptr, 1); }},
        {"compatibleModeIpReader",
         [&] { return qvconnector_compatibleModeIpReader(nullptr, &word32); }},
        {"compatibleModeIpChanger", [] { return qvconnector_compatibleModeIpChanger(nullptr, 1); }},
        {"boardIdReader", [&] { return qvconnector_boardIdReader(nullptr, &word16); }},
        {"boardFwRev", [&] { return qvconnector_boardFwRev(nullptr, &word16); }},
        {"accessRegister", [&] { return qvconnector_accessRegister(nullptr, 0, 0, 9, &word16); }},
        {"bootLoader", [&] { return qvconnector_bootLoader(nullptr, 1, 0, 0, data); }},
    };
    for (const auto& entry : exports) {
        SCOPED_TRACE(entry.call);
        // A new mark for each entry, so that expectOneFail sees the line of this call and not
        // those of the entries before it.
        const TraceMark mark;
        EXPECT_FALSE(entry.run());
        expectOneFail(mark, 0, entry.call, "argument", "null instance");
    }
}

TEST(FailLines, ACallThatSucceedsWritesNone) {
    qvtest::SimProcess sim;
    QVTEST_REQUIRE_SIM(sim);
    Instance instance = makeInstance();
    // Set before the open, so that opening, reading and closing are all held to writing no fail
    // line.
    const TraceMark mark;
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), sim.address().c_str()));
    std::uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(instance.get(), &ip));
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
    EXPECT_TRUE(mark.failsSince().empty()) << describe(mark.failsSince());
}

}  // namespace
}  // namespace ethtest
