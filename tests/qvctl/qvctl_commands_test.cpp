// qvctl's register ranges, watch, scan and doctor against qvsim instruments, and the failure
// messages told from the library's wire trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eth_test_util.h"
#include "qvctl_runner.h"
#include "scripted_peer.h"
#include "support/sim_link.h"
#include "support/sim_process.h"

namespace qvctltest {
namespace {

using Json = nlohmann::json;
using qvtest::Link;
using qvtest::SimProcess;

Json parseJson(const std::string& text) { return Json::parse(text, nullptr, false); }

std::string nobodyAddress() {
    return qvtest::loopbackAddressFor(qvtest::currentTestName() + "/nobody");
}

// Whether the library writes a wire trace; the messages that quote it need one.
bool libraryTraces() {
    static const bool traces = [] {
        const RunResult run = runQvctl({"--trace", "reg", "read", nobodyAddress(), "1"});
        return run.err.find("qvconnector ") != std::string::npos;
    }();
    return traces;
}

// The failure messages come from the library's trace: a library that writes none fails here.
#define REQUIRE_TRACE() ASSERT_TRUE(libraryTraces()) << "the library wrote no trace"

TEST(QvctlRegisterRange, ReadsEachRegisterOfTheRange) {
    SimProcess sim(qvtest::simArgsFor(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    for (const auto& [reg, value] : std::vector<std::pair<const char*, const char*>>{
             {"0x40", "0x1111"}, {"0x41", "0x2222"}, {"0x42", "0x3333"}}) {
        ASSERT_EQ(runQvctl({"reg", "write", sim.address(), reg, value}).exitCode, 0);
    }
    const RunResult text = runQvctl({"reg", "read", sim.address(), "0x40..0x42"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "0x0040  0x1111\n0x0041  0x2222\n0x0042  0x3333\n");

    const RunResult json = runQvctl({"reg", "read", sim.address(), "64..65", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const std::vector<std::string> lines = splitLines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_EQ(parseJson(lines[0]), (Json{{"page", 0}, {"register", 64}, {"value", 0x1111}}));
    EXPECT_EQ(parseJson(lines[1]), (Json{{"page", 0}, {"register", 65}, {"value", 0x2222}}));
}

// A register of the range that fails is marked, the rest are still read, and the exit code is 1.
TEST(QvctlRegisterRange, GoesOnPastAFailedRegister) {
    SimProcess sim(qvtest::simArgsFor(Link::CommandBinary, {"--fault", "bad-marker@2"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"reg", "read", sim.address(), "19..21", "--json"});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(parseJson(lines[0])["register"], 19);
    EXPECT_TRUE(parseJson(lines[1])["value"].is_null()) << lines[1];
    EXPECT_EQ(parseJson(lines[2])["register"], 21);
    EXPECT_TRUE(parseJson(lines[2])["value"].is_number()) << lines[2];
    EXPECT_NE(run.err.find("reading register 20 failed"), std::string::npos) << run.err;
}

// RFC 3339 in UTC, with milliseconds and the offset.
const char kUtcTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)";
const std::regex kTimestamped(std::string("^") + kUtcTime + "  (.*)$");

// The values a text watch printed, without their timestamps (which must be there).
std::vector<std::string> watchedValues(const std::string& out) {
    std::vector<std::string> values;
    for (const std::string& line : splitLines(out)) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, kTimestamped)) << line;
        values.push_back(match.size() > 1 ? match[1].str() : line);
    }
    return values;
}

TEST(QvctlWatch, PrintsEachChangeOnce) {
    SimProcess sim(qvtest::simArgsFor(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    RunResult watch;
    std::thread watcher([&] {
        watch = runQvctl({"watch", sim.address(), "0x30", "--interval", "40", "--count", "40"});
    });
    for (const char* value : {"0x0001", "0x0002"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(runQvctl({"reg", "write", sim.address(), "0x30", value}).exitCode, 0);
    }
    watcher.join();
    ASSERT_TRUE(watch.finished);
    EXPECT_EQ(watch.exitCode, 0) << watch.err;
    EXPECT_EQ(watchedValues(watch.out), (std::vector<std::string>{"0x0000", "0x0001", "0x0002"}))
        << watch.out;
}

// A failed read is printed with its reason and the watch goes on; JSON lines carry null, and
// the exit code says that a read failed.
TEST(QvctlWatch, FailedReadIsShownAndTheWatchGoesOn) {
    SimProcess sim(qvtest::simArgsFor(Link::CommandBinary, {"--fault", "bad-marker@2"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run =
        runQvctl({"watch", sim.address(), "20", "--interval", "10", "--count", "3", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.err;  // a read failed
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(parseJson(lines[0])["value"], 0x2711) << lines[0];
    EXPECT_TRUE(parseJson(lines[1])["value"].is_null()) << lines[1];
    EXPECT_NE(parseJson(lines[1])["error"].get<std::string>().find("reading register 20"),
              std::string::npos);
    EXPECT_EQ(parseJson(lines[2])["value"], 0x2711) << lines[2];
    for (const std::string& line : lines) {
        EXPECT_TRUE(
            std::regex_match(parseJson(line)["time"].get<std::string>(), std::regex(kUtcTime)))
            << line;
    }
}

// "127.A.B." of this test's own /24.
std::string rangePrefix() {
    const std::string base = qvtest::loopbackAddressFor(qvtest::currentTestName() + "/range");
    return base.substr(0, base.rfind('.') + 1);
}

// Three instruments and one that never accepts among silent addresses of a /24: the three are
// found with their identity, and the whole range takes a few seconds at most.
TEST(QvctlScan, FindsTheInstrumentsOfARange) {
    const std::string prefix = rangePrefix();
    std::vector<std::unique_ptr<SimProcess>> sims;
    const std::vector<std::pair<std::string, std::vector<std::string>>> lab = {
        {"10",
         qvtest::simArgsFor(Link::Frame, {"--mac", "02:00:00:00:00:0a", "--board-id", "101"})},
        {"20", qvtest::simArgsFor(Link::Frame, {"--mac", "02:00:00:00:00:14", "--fw-rev", "7"})},
        {"30", qvtest::simArgsFor(Link::CommandText, {"--mac", "02:00:00:00:00:1e"})},
        {"40", {"--blackhole"}},
    };
    for (const auto& [last, args] : lab) {
        sims.push_back(std::make_unique<SimProcess>(SimProcess::FixedAddress{prefix + last}, args));
        QVTEST_REQUIRE_SIM(*sims.back());
    }
    const RunResult run = runQvctl({"scan", prefix + "0/24", "--timeout", "300", "--json"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_LT(run.ms, 15000);
    const Json found = parseJson(run.out);
    ASSERT_TRUE(found.is_array()) << run.out;
    ASSERT_EQ(found.size(), 3u) << run.out;
    std::map<std::string, Json> byAddress;
    for (const Json& entry : found) byAddress[entry["address"]] = entry;
    const Json& first = byAddress[prefix + "10"];
    EXPECT_EQ(first["protocol"], "frame");
    EXPECT_EQ(first["mac"], "02:00:00:00:00:0a");
    EXPECT_EQ(first["boardId"], 101);
    EXPECT_EQ(byAddress[prefix + "20"]["firmwareRevision"], 7);
    const Json& third = byAddress[prefix + "30"];
    EXPECT_EQ(third["mac"], "02:00:00:00:00:1e");
    EXPECT_EQ(third["protocol"].get<std::string>().rfind("command", 0), 0u) << third;
    if (libraryTraces()) {
        EXPECT_EQ(third["protocol"], "command/text");
    }
    for (const Json& entry : found) EXPECT_TRUE(entry["errors"].empty()) << entry;

    const RunResult table = runQvctl({"scan", prefix + "0/24", "--timeout", "300"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(splitLines(table.out).size(), 4u) << table.out;  // heading and three instruments
    EXPECT_NE(table.out.find("02:00:00:00:00:14"), std::string::npos) << table.out;
}

// One silent instrument in a /27 (it accepts connections and never answers): --timeout bounds
// its connection attempts and again its identity reads, so the scan ends within a few time
// limits and says why the silent one has no identity.
TEST(QvctlScan, SilentResponderIsBoundByTheTimeout) {
    const std::string prefix = rangePrefix();
    SimProcess silent(SimProcess::FixedAddress{prefix + "5"},
                      qvtest::simArgsFor(Link::Frame, {"--fault", "silent"}));
    QVTEST_REQUIRE_SIM(silent);
    SimProcess healthy(SimProcess::FixedAddress{prefix + "9"}, qvtest::simArgsFor(Link::Frame));
    QVTEST_REQUIRE_SIM(healthy);
    const RunResult run = runQvctl({"scan", prefix + "0/27", "--timeout", "100", "--json"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_LT(run.ms, 2500);  // 100 ms for the attempts, 100 ms for the identities, and start-up
    const Json found = parseJson(run.out);
    ASSERT_TRUE(found.is_array()) << run.out;
    ASSERT_EQ(found.size(), 2u) << run.out;
    std::map<std::string, Json> byAddress;
    for (const Json& entry : found) byAddress[entry["address"]] = entry;
    EXPECT_TRUE(byAddress[prefix + "9"]["errors"].empty()) << run.out;
    EXPECT_EQ(byAddress[prefix + "9"]["boardId"], 3917) << run.out;
    const Json& quiet = byAddress[prefix + "5"];
    EXPECT_TRUE(quiet["mac"].is_null()) << run.out;
    const Json expected = {{"error", "reading the identity of " + prefix +
                                         "5 failed: no answer within 100 ms (qvctl "
                                         "--timeout)"},
                           {"reason", "no answer within 100 ms (qvctl --timeout)"},
                           {"kind", "timeout"}};
    EXPECT_EQ(quiet["errors"], Json::array({expected})) << run.out;
}

TEST(QvctlScan, RangesAreCheckedBeforeAnythingIsTried) {
    for (const char* range : {"10.0.0.0/15", "10.0.0.0/", "10.0.0/24", "10.0.0.0/33", "x"}) {
        const RunResult run = runQvctl({"scan", range});
        EXPECT_EQ(run.exitCode, 2) << range;
        EXPECT_NE(run.err.find(std::string("'") + range + "'"), std::string::npos) << run.err;
    }
    const RunResult none = runQvctl({"scan", nobodyAddress() + "/32"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "no instruments found in " + nobodyAddress() + "/32\n");
}

TEST(QvctlDoctor, HealthyInstrumentPassesEveryCheck) {
    SimProcess sim(qvtest::simArgsFor(Link::CommandBinary));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"doctor", sim.address(), "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const Json report = parseJson(run.out);
    ASSERT_TRUE(report.is_object()) << run.out;
    EXPECT_EQ(report["ok"], true) << run.out;
    std::vector<std::string> names;
    for (const Json& check : report["checks"]) {
        names.push_back(check["check"]);
        EXPECT_EQ(check["ok"], true) << check;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"address text", "TCP 6653 (frame protocol)",
                                               "TCP 7 (command protocol)", "open",
                                               "identity and settings", "register reads"}));
    EXPECT_EQ(report["settings"]["boardId"], 3917);
    EXPECT_EQ(report["readsFailed"], 0);
    EXPECT_LE(report["readMedianMs"].get<double>(), report["readWorstMs"].get<double>());

    const RunResult text = runQvctl({"doctor", sim.address()});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("refused in"), std::string::npos) << text.out;  // TCP 6653
    EXPECT_NE(text.out.find("verdict: the instrument answers and every check passed"),
              std::string::npos)
        << text.out;
}

TEST(QvctlDoctor, NothingListeningSaysWhatToTry) {
    const RunResult run = runQvctl({"doctor", nobodyAddress()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("FAIL TCP 6653 (frame protocol)  refused in"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("verdict: nothing listens at " + nobodyAddress()), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("qvctl scan"), std::string::npos) << run.out;

    // With --json the report of a failure leads with the first failure's object.
    const RunResult json = runQvctl({"doctor", nobodyAddress(), "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const Json report = parseJson(json.out);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["kind"], "unreachable") << json.out;
    EXPECT_EQ(report["error"].get<std::string>().rfind("port 6653 refused in ", 0), 0u) << json.out;
    EXPECT_EQ(report["ok"], false) << json.out;
    EXPECT_EQ(report["checks"][1]["kind"], "unreachable") << json.out;
}

// An instrument that accepts connections and never answers: show stops at its first time-out,
// says which values were not read and why, and ends within about one open and one access;
// doctor stops there too.
TEST(QvctlQuickFailure, SilentInstrumentEndsWithinItsBound) {
    REQUIRE_TRACE();
    for (const Link link : {Link::Frame, Link::CommandBinary}) {
        SCOPED_TRACE(qvtest::linkName(link));
        SimProcess sim(qvtest::simArgsFor(link, {"--fault", "silent"}), qvtest::linkName(link));
        QVTEST_REQUIRE_SIM(sim);
        const RunResult show = runQvctl({"show", sim.address(), "--json"}, 30000);
        ASSERT_TRUE(show.finished);
        EXPECT_EQ(show.exitCode, 1);
        EXPECT_LT(show.ms, 10000);
        // Nothing was read: the failure alone, as when the open fails. The address's two
        // halves went unanswered, with a reconnect between them, and the reason says so.
        const Json report = parseJson(show.out);
        const std::string reason = report.value("reason", "");
        EXPECT_TRUE(std::regex_match(
            reason,
            std::regex("no reply within 2 s; 2 requests failed, 1 reconnect: 4\\.[0-9] s in all")))
            << show.out;
        EXPECT_EQ(report,
                  (Json{{"error", "reading the address failed on " + sim.address() + ": " + reason},
                        {"reason", reason},
                        {"kind", "timeout"}}))
            << show.out;
        EXPECT_NE(show.err.find("not read after that failure: netmask, gateway, mac, board id, "
                                "firmware revision, compatible-mode"),
                  std::string::npos)
            << show.err;

        const RunResult doctor = runQvctl({"doctor", sim.address()}, 30000);
        ASSERT_TRUE(doctor.finished);
        EXPECT_EQ(doctor.exitCode, 1);
        EXPECT_LT(doctor.ms, 10000);
        EXPECT_NE(doctor.out.find("FAIL register reads"), std::string::npos) << doctor.out;
    }
}

// A time-out on the last setting doctor reads (the compatible-mode address) ends its reads too:
// the timed register reads are not tried against an instrument that stopped answering.
TEST(QvctlQuickFailure, DoctorStopsAfterATimeOutOnItsLastSetting) {
    REQUIRE_TRACE();
    const std::uint16_t compatibleModeData = 11;
    ethtest::ScriptedPeer peer(ethtest::loopbackAddress(qvtest::currentTestName()),
                               {ethtest::kFramePort}, [&](const ethtest::Request& request) {
                                   if (request.bytes == ethtest::frameRequest(compatibleModeData)) {
                                       return ethtest::Answer::silent();
                                   }
                                   return ethtest::Answer::reply(ethtest::frameReply(0x2711));
                               });
    ETHTEST_REQUIRE_LISTENING(peer);
    const RunResult doctor = runQvctl({"doctor", peer.address()}, 30000);
    ASSERT_TRUE(doctor.finished);
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_NE(doctor.out.find("not tried: the instrument did not answer above"), std::string::npos)
        << doctor.out;
}

// What qvctl says when something fails, from the trace of the run: one line on standard error,
// and with --json (before or after the command) one object on standard output with the same
// message, the reason alone and its kind.
struct FailureCase {
    const char* name;
    std::vector<std::string> simArgs;  // empty: nothing listens
    std::string expected;              // after "qvctl: " (ADDR stands for the address)
    std::string reason;
    std::string kind;
    std::string range = "20";  // the registers read
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class QvctlFailureMessage : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QvctlFailureMessage, SaysWhatWasTriedAndHowItEnded) {
    REQUIRE_TRACE();
    std::unique_ptr<SimProcess> sim;
    std::string address = nobodyAddress();
    if (!GetParam().simArgs.empty()) {
        sim = std::make_unique<SimProcess>(GetParam().simArgs);
        QVTEST_REQUIRE_SIM(*sim);
        address = sim->address();
    }
    std::string expected = GetParam().expected;
    expected.replace(expected.find("ADDR"), 4, address);
    const RunResult run = runQvctl({"reg", "read", address, GetParam().range}, 30000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.err, "qvctl: " + expected + "\n");

    // A range is a stream of JSON lines, the failed register's line carrying its reason.
    const bool range = GetParam().range.find("..") != std::string::npos;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--json", "reg", "read", address, GetParam().range},
             {"reg", "read", address, GetParam().range, "--json"}}) {
        if (sim && GetParam().kind == "closed") break;  // the fault counts requests: one run
        // A blackholed open takes ten seconds: one JSON run is enough.
        if (GetParam().name == std::string("Blackholed") && args.front() == "--json") continue;
        const RunResult json = runQvctl(args, 30000);
        EXPECT_EQ(json.exitCode, 1);
        const std::vector<std::string> lines = splitLines(json.out);
        ASSERT_FALSE(lines.empty()) << json.err;
        const Json failure = parseJson(range ? lines.back() : json.out);
        ASSERT_TRUE(failure.is_object()) << json.out;
        EXPECT_EQ(failure["error"], expected) << json.out;
        EXPECT_EQ(failure["reason"], GetParam().reason) << json.out;
        EXPECT_EQ(failure["kind"], GetParam().kind) << json.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvctlFailureMessage,
    ::testing::Values(
        FailureCase{"Refused",
                    {},
                    "opening ADDR failed: port 6653 refused, port 7 refused",
                    "port 6653 refused, port 7 refused",
                    "unreachable"},
        FailureCase{"Blackholed",
                    {"--blackhole"},
                    "opening ADDR failed: port 6653 timed out after 5.0 s, port 7 timed out "
                    "after 5.0 s",
                    "port 6653 timed out after 5.0 s, port 7 timed out after 5.0 s",
                    "timeout"},
        FailureCase{"Silent", qvtest::simArgsFor(Link::Frame, {"--fault", "silent"}),
                    "reading register 20 failed on ADDR: no reply within 2 s",
                    "no reply within 2 s", "timeout"},
        FailureCase{"ShortFrame", qvtest::simArgsFor(Link::Frame, {"--fault", "short"}),
                    "reading register 20 failed on ADDR: reply of 1 byte, not one frame",
                    "reply of 1 byte, not one frame", "garbled"},
        FailureCase{"Closed", qvtest::simArgsFor(Link::CommandBinary, {"--fault", "close-after:1"}),
                    "reading register 21 failed on ADDR: closed by the instrument",
                    "closed by the instrument", "closed", "20..21"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Replies that come one byte at a time are still whole replies.
TEST(QvctlFailureMessage, SplitRepliesStillRead) {
    SimProcess sim(qvtest::simArgsFor(Link::CommandBinary, {"--fault", "split"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"reg", "read", sim.address(), "20"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0x2711\n");
}

// Replies that the scripted instrument on port 7 gets wrong, as qvctl tells them.
TEST(QvctlFailureMessage, ScriptedInstrumentReplies) {
    REQUIRE_TRACE();
    struct Case {
        const char* name;
        ethtest::Answer probe;
        ethtest::Answer read;
        std::string expected;  // a pattern for what follows "reading register 20 failed on ADDR: "
    };
    const std::vector<Case> cases = {
        {"wrong reply kind", ethtest::Answer::reply({0x00}),
         ethtest::Answer::reply({0x04, 0x11, 0x27, 0xBA}),
         "reply failed its checks \\(041127ba\\)"},
        // The open's probe left the link out of step, so the read reconnected first.
        {"silent probe, silent instrument", ethtest::Answer::silent(), ethtest::Answer::silent(),
         "no reply within 2 s; 1 request failed, 1 reconnect: 2\\.[0-9] s in all"},
        {"closed after the probe", ethtest::Answer::reply({0x00}),
         ethtest::Answer::closeConnection(), "closed by the instrument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ethtest::ScriptedPeer peer(
            ethtest::loopbackAddress(qvtest::currentTestName() + c.name), {ethtest::kCommandPort},
            [&](const ethtest::Request& request) { return request.probe ? c.probe : c.read; });
        ETHTEST_REQUIRE_LISTENING(peer);
        const RunResult run = runQvctl({"reg", "read", peer.address(), "20"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(
            std::regex_match(run.err, std::regex("qvctl: reading register 20 failed on " +
                                                 peer.address() + ": " + c.expected + "\n")))
            << run.err;
    }
}

// --trace shows the library's lines on standard error as they come, and nothing else changes.
TEST(QvctlTrace, ShowsTheLibraryLines) {
    REQUIRE_TRACE();
    SimProcess sim(qvtest::simArgsFor(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"reg", "read", sim.address(), "20", "--trace"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "0x2711\n");
    EXPECT_NE(run.err.find(" connect addr=" + sim.address() + " port=6653 result=connected"),
              std::string::npos)
        << run.err;
    for (const std::string& line : splitLines(run.err))
        EXPECT_EQ(line.rfind("qvconnector ", 0), 0u);
}

// --timeout bounds how long qvctl waits for an instrument, on every command that reaches one: a
// call still running is left to end on its own, and the reason says the limit was qvctl's.
TEST(QvctlTimeout, BoundsEveryWaitForTheInstrument) {
    SimProcess silent(qvtest::simArgsFor(Link::Frame, {"--fault", "silent"}), "silent");
    QVTEST_REQUIRE_SIM(silent);
    SimProcess blackhole({"--blackhole"}, "blackhole");
    QVTEST_REQUIRE_SIM(blackhole);
    const std::string limit = "no answer within 300 ms (qvctl --timeout)";
    struct Case {
        std::vector<std::string> args;
        std::string error;  // after "qvctl: "
    };
    const std::string s = silent.address();
    const std::string b = blackhole.address();
    const std::vector<Case> cases = {
        {{"reg", "read", s, "20"}, "reading register 20 failed on " + s + ": " + limit},
        {{"reg", "write", s, "20", "1"}, "writing register 20 failed on " + s + ": " + limit},
        {{"bootloader", b, "20", "1"}, "opening " + b + " failed: " + limit},
        {{"set", s, "--gateway", "10.0.0.1"}, "changing the gateway failed on " + s + ": " + limit},
        {{"show", s}, "reading the address failed on " + s + ": " + limit},
        {{"reg", "read", b, "20"}, "opening " + b + " failed: " + limit},
        {{"watch", b, "20", "--count", "1"}, "opening " + b + " failed: " + limit},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--timeout", "300", "--json"});
        std::string joined;
        for (const std::string& word : args) joined += " " + word;
        SCOPED_TRACE("qvctl" + joined);
        const RunResult run = runQvctl(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_LT(run.ms, 1500);  // not the library's 2 s for a reply, nor its 10 s for an open
        EXPECT_NE(run.err.find("qvctl: " + c.error + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(parseJson(run.out),
                  (Json{{"error", c.error}, {"reason", limit}, {"kind", "timeout"}}))
            << run.out;
    }

    // watch goes on after a read qvctl stopped waiting for: the next read waits its turn behind
    // the one still running, within the same limit, and never finds the instance busy.
    const RunResult watch =
        runQvctl({"watch", s, "20", "--count", "3", "--interval", "10", "--timeout", "200"});
    ASSERT_TRUE(watch.finished);
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_LT(watch.ms, 3000);
    const std::vector<std::string> lines = splitLines(watch.out);
    ASSERT_EQ(lines.size(), 1u) << watch.out;  // the same failure three times is printed once
    EXPECT_NE(lines[0].find("no answer within 200 ms (qvctl --timeout)"), std::string::npos)
        << watch.out;

    // doctor's own port checks keep to the limit as well.
    const RunResult doctor = runQvctl({"doctor", b, "--timeout", "300"});
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_LT(doctor.ms, 1500);
    EXPECT_NE(doctor.out.find("FAIL TCP 6653 (frame protocol)  no answer within 3"),
              std::string::npos)
        << doctor.out;
}

// A host name is resolved by qvctl to one IPv4 address, which the library gets as dotted text.
// localhost is 127.0.0.1, which no other test of the suite uses.
TEST(QvctlHostName, LocalhostReachesTheInstrumentOnIt) {
    SimProcess sim(SimProcess::FixedAddress{"127.0.0.1"},
                   qvtest::simArgsFor(Link::Frame, {"--board-id", "0x0b0b"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult read = runQvctl({"reg", "read", "localhost", "20", "--trace"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "0x0b0b\n");
    EXPECT_NE(read.err.find(" connect addr=127.0.0.1 port=6653 result=connected"),
              std::string::npos)
        << read.err;
    const RunResult set = runQvctl({"set", "localhost", "--gateway", "127.0.0.254", "--json"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(parseJson(set.out),
              (Json{{"address", "127.0.0.1"}, {"changed", {{"gateway", "127.0.0.254"}}}}))
        << set.out;
}

// A set that fails after changing something is a partial failure: the failure's object, what
// was changed, and the setting that failed with its field; one that fails first is the failure
// alone.
TEST(QvctlJson, SetFailingHalfwaySaysWhatChanged) {
    // Each setting is two register writes: the third request is the gateway's first.
    SimProcess sim(qvtest::simArgsFor(Link::CommandBinary, {"--fault", "bad-marker@3"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run =
        runQvctl({"set", sim.address(), "--gateway", "10.0.0.1", "--mask", "255.0.0.0", "--json"});
    EXPECT_EQ(run.exitCode, 1);
    const Json object = parseJson(run.out);
    ASSERT_TRUE(object.is_object()) << run.out;
    EXPECT_EQ(object["kind"], "garbled") << run.out;
    EXPECT_EQ(object["changed"], (Json{{"netmask", "255.0.0.0"}})) << run.out;
    Json failure = {{"error", object["error"]}, {"reason", object["reason"]}, {"kind", "garbled"}};
    EXPECT_EQ(object["error"].get<std::string>().rfind("changing the gateway failed on ", 0), 0u);
    failure["field"] = "gateway";
    EXPECT_EQ(object["errors"], Json::array({failure})) << run.out;

    SimProcess first(qvtest::simArgsFor(Link::CommandBinary, {"--fault", "bad-marker@1"}), "first");
    QVTEST_REQUIRE_SIM(first);
    const RunResult alone = runQvctl({"set", first.address(), "--gateway", "10.0.0.1", "--json"});
    EXPECT_EQ(alone.exitCode, 1);
    const Json plain = parseJson(alone.out);
    ASSERT_TRUE(plain.is_object()) << alone.out;
    EXPECT_EQ(plain.size(), 3u) << alone.out;
    EXPECT_EQ(plain["kind"], "garbled") << alone.out;
}

}  // namespace
}  // namespace qvctltest
