// qvctl's show, set and reg commands, run as a separate process against the qvsim instrument,
// and its exit codes and messages when the command line is wrong or nothing answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qvctl_runner.h"
#include "support/sim_link.h"
#include "support/sim_process.h"

namespace qvctltest {
namespace {

using qvtest::SimProcess;

using Json = nlohmann::json;
using qvtest::Link;
using qvtest::linkName;

// Runs qvctl as a child process and compares its exit code, standard output and standard error
// with what is expected, using a simulated instrument where one has to answer. The parameterised
// suites repeat one test body over several links. Where the traffic matters, the simulator's log
// is the witness: loggedAccesses turns it into a list of register accesses, and expectNoConnection
// checks that a refusal came before any connection. The log grows with each run, so a test waits
// for the disconnect lines before it compares the list. Exit code 1 stands for a failed exchange,
// 2 for a refused command line.
std::vector<std::string> simArgs(Link link, const std::vector<std::string>& extra = {}) {
    return qvtest::simArgsFor(link, extra);
}

// Register accesses that the simulator logged, as "read 0x0014=0x2711" / "write 0x8004=0x0102".
std::vector<std::string> loggedAccesses(const SimProcess& sim) {
    // The order of the log is kept, so callers check the sequence of accesses and not only which
    // ones occurred.
    std::vector<std::string> accesses;
    for (const std::string& line : sim.lines()) {
        for (const char* kind : {"read", "write"}) {
            const std::string key = std::string(" ") + kind + " word=0x";
            // An absent key gives npos, and a search that starts at npos gives npos too, so lines
            // of other kinds drop out at the test below.
            const std::size_t at = line.find(key);
            const std::size_t value = line.find(" value=0x", at);
            if (at == std::string::npos || value == std::string::npos) continue;
            // From " read word=0x0014 value=0x2711" the four digits after each 0x are cut out,
            // giving "read 0x0014=0x2711". The 9 is the length of " value=0x".
            accesses.push_back(std::string(kind) + " 0x" + line.substr(at + key.size(), 4) + "=0x" +
                               line.substr(value + 9, 4));
        }
    }
    return accesses;
}

// One JSON value, or a discarded value when the text is not JSON.
Json parseJson(const std::string& text) { return Json::parse(text, nullptr, false); }

// No connection reached the simulator (it logs each one it accepts).
void expectNoConnection(const SimProcess& sim) {
    // Absence can only be shown by waiting, so a passing check costs the whole wait. Call it once,
    // after the last run of a test.
    EXPECT_FALSE(sim.waitForLine("connect peer=", 300)) << "qvctl connected to the instrument";
}

// One line of text on stderr, nothing on stdout.
void expectOneLineError(const RunResult& run) {
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.back(), '\n');
}

// An instrument with every setting distinct, so that swapped octets or halves show.
const std::vector<std::string> kSettings = {
    "--ip",  "192.168.1.2",       "--mask",     "255.255.240.0", "--gateway", "192.168.1.254",
    "--mac", "ff:ff:12:34:ab:cd", "--board-id", "0x2711",        "--fw-rev",  "0x0105"};

// The parameter is the link between qvctl and the simulator. Each TEST_P of the suite runs once
// for every link listed in its INSTANTIATE_TEST_SUITE_P.
class QvctlShow : public ::testing::TestWithParam<Link> {};

// The whole output is compared, so a new, renamed or missing line of show fails here, and expected
// has to change with it. The compatible-mode line repeats the value given by --ip, because both
// paths lead to the same address setting.
TEST_P(QvctlShow, PrintsEverySetting) {
    SimProcess sim(simArgs(GetParam(), kSettings));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"show", sim.address()});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The revision goes in as 0x0105 and comes out in both bases: 1 * 256 + 5 = 261. With its
    // octets swapped it would be 0x0501, which is 1281.
    const std::map<std::string, std::string> expected = {
        {"address", "192.168.1.2"},
        {"netmask", "255.255.240.0"},
        {"gateway", "192.168.1.254"},
        {"mac", "ff:ff:12:34:ab:cd"},
        {"board id", "3917"},
        {"firmware revision", "261 (0x0105)"},
        {"compatible-mode", "192.168.1.2"},
    };
    EXPECT_EQ(keyValueLines(run.out), expected) << run.out;
    // A map holds each key once, so a line printed twice could pass the comparison above. The
    // count of lines catches it.
    EXPECT_EQ(splitLines(run.out).size(), expected.size()) << run.out;
}

// The JSON form gives the revision as the plain number 261, without the hexadecimal part of the
// text form, and errors is an empty array when every value could be read.
TEST_P(QvctlShow, JsonOutputParses) {
    SimProcess sim(simArgs(GetParam(), kSettings));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"show", sim.address(), "--json"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const Json expected = {{"address", "192.168.1.2"},
                           {"netmask", "255.255.240.0"},
                           {"gateway", "192.168.1.254"},
                           {"mac", "ff:ff:12:34:ab:cd"},
                           {"boardId", 3917},
                           {"firmwareRevision", 261},
                           {"compatibleModeAddress", "192.168.1.2"},
                           {"errors", Json::array()}};
    // The order of the members does not matter in this comparison, but an added or missing member
    // does. Text that is not JSON arrives as a discarded value and fails here too.
    EXPECT_EQ(parseJson(run.out), expected) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Links, QvctlShow,
                         ::testing::Values(Link::Frame, Link::CommandBinary, Link::CommandText),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             // gtest appends this text to the test's name, so it must be unique
                             // among the listed links and hold only letters, digits and
                             // underscores.
                             return linkName(info.param);
                         });

class QvctlSet : public ::testing::TestWithParam<Link> {};

// One simulator lives through all the runs, so each show reads what the set before it has stored.
// qvctl still reaches it at sim.address() afterwards: the new address is only a stored setting
// here and does not move the simulator.
TEST_P(QvctlSet, ChangesTheSettingsShowReads) {
    SimProcess sim(simArgs(GetParam(), kSettings));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult set = runQvctl({"set", sim.address(), "--ip", "10.1.2.3", "--mask", "255.0.0.0",
                                    "--gateway", "10.1.2.254"});
    ASSERT_TRUE(set.finished);
    EXPECT_EQ(set.exitCode, 0) << set.err;
    const std::vector<std::string> writes = {
        "write 0x8006=0x0000", "write 0x8005=0xff00",  // netmask 255.0.0.0
        "write 0x8008=0x02fe", "write 0x8007=0x0a01",  // gateway 10.1.2.254
        "write 0x8004=0x0203", "write 0x8003=0x0a01",  // address 10.1.2.3, last
    };
    // The log is compared once the disconnect of this run is in it, and before the show below,
    // whose reads would join the list.
    EXPECT_TRUE(sim.waitForLineCount(" disconnect ", 1, 2000));
    EXPECT_EQ(loggedAccesses(sim), writes);

    RunResult show = runQvctl({"show", sim.address()});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    // operator[] gives an empty string for a line that is missing, so the comparison fails with a
    // readable message instead of an exception.
    auto fields = keyValueLines(show.out);
    EXPECT_EQ(fields["address"], "10.1.2.3");
    EXPECT_EQ(fields["netmask"], "255.0.0.0");
    EXPECT_EQ(fields["gateway"], "10.1.2.254");
    EXPECT_EQ(fields["compatible-mode"], "10.1.2.3");

    // The compatible-mode path changes the same address.
    const RunResult compat = runQvctl({"set", sim.address(), "--compat-ip", "172.16.5.99"});
    EXPECT_EQ(compat.exitCode, 0) << compat.err;
    show = runQvctl({"show", sim.address()});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    fields = keyValueLines(show.out);
    EXPECT_EQ(fields["compatible-mode"], "172.16.5.99");
    EXPECT_EQ(fields["address"], "172.16.5.99");
    // The netmask still has the value of the first set: --compat-ip leaves it alone.
    EXPECT_EQ(fields["netmask"], "255.0.0.0");
}

INSTANTIATE_TEST_SUITE_P(Links, QvctlSet, ::testing::Values(Link::Frame, Link::CommandText),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return linkName(info.param);
                         });

// Each of the 14 texts is tried with each of the four options, which makes 56 runs against one
// simulator.
TEST(QvctlSetInput, MalformedDottedTextIsRefusedBeforeAnythingIsSent) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const char* const malformed[] = {
        "192.168.1", "1.2.3.256", "abc",      "1.2.3.4.5", "",          "1..2.3",     "1.2.3.4.",
        ".1.2.3.4",  " 1.2.3.4",  "1.2.3.4 ", "-1.2.3.4",  "1.2.3.0x4", "1234.1.1.1", "1.2.3.4/24",
    };
    for (const char* option : {"--ip", "--mask", "--gateway", "--compat-ip"}) {
        for (const char* text : malformed) {
            SCOPED_TRACE(std::string(option) + " '" + text + "'");
            const RunResult run = runQvctl({"set", sim.address(), option, text});
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 2);
            expectOneLineError(run);
            // The message must name the option and quote the text, since one command line can hold
            // several settings.
            EXPECT_NE(run.err.find(option), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::string("'") + text + "'"), std::string::npos) << run.err;
        }
    }
    // A valid value beside a malformed one is not sent either, whichever comes first.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"set", sim.address(), "--mask", "255.255.255.0", "--ip", "1.2.3"},
             {"set", sim.address(), "--ip", "1.2.3", "--mask", "255.255.255.0"},
             {"set", sim.address(), "--gateway", "10.0.0.1", "--compat-ip", "10.0.0.256"},
         }) {
        // All options have to be checked before the first one is sent. Sending while parsing would
        // write the valid netmask of the first case before 1.2.3 is seen.
        const RunResult run = runQvctl(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        expectOneLineError(run);
    }
    expectNoConnection(sim);
}

class QvctlRegister : public ::testing::TestWithParam<Link> {};

// The value is written to register 0x10 of page 2, and the same register number on page 0 must
// still read 0. If --page were ignored, that read would return 0x1234.
TEST_P(QvctlRegister, ReadsAndWritesOnTheGivenPage) {
    SimProcess sim(simArgs(GetParam()));
    QVTEST_REQUIRE_SIM(sim);
    const std::string address = sim.address();

    RunResult run = runQvctl({"reg", "write", address, "0x10", "0x1234", "--page", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = runQvctl({"reg", "read", address, "0x10", "--page", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0x1234\n");
    // Page 0 holds another register 16.
    run = runQvctl({"reg", "read", address, "16"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0x0000\n");
    // Register 20 holds 0x2711 without any write from this test, so this answer cannot be an echo
    // of the value written above.
    run = runQvctl({"reg", "read", address, "20"});
    EXPECT_EQ(run.out, "0x2711\n");
    // In JSON the value is a number, 4660 for 0x1234, and not hexadecimal text as in the plain
    // output.
    run = runQvctl({"reg", "read", address, "16", "--page", "2", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(parseJson(run.out), (Json{{"page", 2}, {"register", 16}, {"value", 0x1234}}))
        << run.out;

    // Page 2 sits in bits 14-11 of the register word.
    const std::vector<std::string> expected = {
        "write 0x9010=0x1234", "read 0x1010=0x1234", "read 0x0010=0x0000",
        "read 0x0014=0x2711",  "read 0x1010=0x1234",
    };
    // Each run's requests are logged before its disconnect.
    EXPECT_TRUE(sim.waitForLineCount(" disconnect ", 5, 2000));
    // Page 2 shifted left by 11 is 0x1000, so register 0x10 becomes 0x1010, and the write bit
    // 0x8000 makes it 0x9010. That leaves 11 bits for the register, 0 to 2047, and four for the
    // page, 0 to 15.
    EXPECT_EQ(loggedAccesses(sim), expected);
}

INSTANTIATE_TEST_SUITE_P(Links, QvctlRegister, ::testing::Values(Link::Frame, Link::CommandBinary),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return linkName(info.param);
                         });

// Nothing listens at the address: both ports refuse, and every command says so in one line; with
// --json before or after the command, standard output is one JSON object with the same message
// and the reason alone.
TEST(QvctlErrors, NoInstrumentAnswers) {
    const std::string nobody = qvtest::loopbackAddressFor(qvtest::currentTestName() + "/nobody");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"show", nobody},
             {"set", nobody, "--ip", "10.0.0.2"},
             {"reg", "read", nobody, "3"},
             {"reg", "read", nobody, "3..4"},
             {"reg", "write", nobody, "3", "1"},
             {"bootloader", nobody, "3", "1"},
             {"watch", nobody, "3", "--count", "1"},
         }) {
        SCOPED_TRACE(args[0]);
        const RunResult run = runQvctl(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        expectOneLineError(run);
        const std::string message =
            "opening " + nobody + " failed: port 6653 refused, port 7 refused";
        EXPECT_EQ(run.err, "qvctl: " + message + "\n");

        // Each command runs three times: plain, then with --json at either end. Standard error
        // must be the same in all three, because --json adds an object on standard output and does
        // not replace the message.
        std::vector<std::string> before = args;
        before.insert(before.begin(), "--json");
        std::vector<std::string> after = args;
        after.push_back("--json");
        for (const auto& json : {before, after}) {
            const RunResult failed = runQvctl(json);
            EXPECT_EQ(failed.exitCode, 1);
            EXPECT_EQ(failed.err, run.err);
            EXPECT_EQ(parseJson(failed.out), (Json{{"error", message},
                                                   {"reason", "port 6653 refused, port 7 refused"},
                                                   {"kind", "unreachable"}}))
                << failed.out;
        }
    }
}

// --json on every command, before or after it: standard output is one JSON document (JSON lines
// for the streams, watch and a register range), with exit code 0.
TEST(QvctlJson, EveryCommandPrintsJson) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const std::string a = sim.address();
    // A null expected skips the comparison and leaves only the check that the output parses. With
    // lines set, each line is checked by itself and expected is not looked at.
    struct Case {
        std::vector<std::string> args;
        Json expected;  // null: any JSON object
        bool lines = false;
    };
    const std::vector<Case> cases = {
        {{"show", a}, nullptr},
        {{"set", a, "--gateway", "192.168.1.1"},
         Json{{"address", a}, {"changed", {{"gateway", "192.168.1.1"}}}}},
        {{"set", a, "--mask", "255.0.255.0", "--force"},
         Json{{"address", a}, {"changed", {{"netmask", "255.0.255.0"}}}}},
        {{"reg", "write", a, "0x40", "0x1234"},
         Json{{"page", 0}, {"register", 64}, {"written", 0x1234}}},
        {{"reg", "read", a, "0x40"}, Json{{"page", 0}, {"register", 64}, {"value", 0x1234}}},
        {{"reg", "read", a, "0x40..0x41"}, nullptr, true},
        {{"doctor", a}, nullptr},
        {{"scan", a + "/32"}, nullptr},
        {{"watch", a, "20", "--count", "2", "--interval", "10"}, nullptr, true},
    };
    for (const Case& c : cases) {
        for (const bool first : {true, false}) {
            std::vector<std::string> args = c.args;
            // The word goes into a fresh copy of the case, so the second pass does not carry two
            // of them.
            args.insert(first ? args.begin() : args.end(), "--json");
            std::string joined;
            for (const std::string& word : args) joined += " " + word;
            SCOPED_TRACE("qvctl" + joined);
            const RunResult run = runQvctl(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            if (c.lines) {
                // Without this check, empty output would pass, as the loop below would have
                // nothing to test.
                ASSERT_FALSE(run.out.empty());
                for (const std::string& line : splitLines(run.out)) {
                    EXPECT_TRUE(parseJson(line).is_object()) << line;
                }
                // Several objects on separate lines are not one JSON document, so the parse of the
                // whole text below would reject them.
                continue;
            }
            const Json document = parseJson(run.out);
            EXPECT_FALSE(document.is_discarded()) << run.out;
            if (!c.expected.is_null()) {
                EXPECT_EQ(document, c.expected) << run.out;
            }
        }
    }
}

// The instrument answers the open but corrupts its first reply: show prints every other value,
// marks the one it could not read, says why on standard error and exits with 1.
TEST(QvctlErrors, ShowPrintsWhatItCouldRead) {
    // The fault hits the reply to the first request, and show reads the address first, so the
    // address is the one value lost.
    SimProcess sim(simArgs(Link::CommandBinary, {"--fault", "bad-marker@1"}));
    QVTEST_REQUIRE_SIM(sim);
    const RunResult run = runQvctl({"show", sim.address()});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    auto fields = keyValueLines(run.out);
    EXPECT_EQ(fields["address"], "(could not be read)") << run.out;
    EXPECT_EQ(fields["mac"], "02:51:56:00:00:01") << run.out;
    EXPECT_EQ(fields["board id"], "3917") << run.out;
    // A value that could not be read keeps its line, with a note in its place, so the count is the
    // seven lines of a full show.
    EXPECT_EQ(fields.size(), 7u) << run.out;
    ASSERT_EQ(splitLines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("reading the address failed on " + sim.address()), std::string::npos)
        << run.err;

    // The fault counts requests over every connection, so the JSON run needs its own instrument.
    SimProcess jsonSim(simArgs(Link::CommandBinary, {"--fault", "bad-marker@1"}), "json");
    QVTEST_REQUIRE_SIM(jsonSim);
    const RunResult json = runQvctl({"show", jsonSim.address(), "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const Json object = parseJson(json.out);
    // ASSERT, because looking up a member by name in a const value that is not an object throws,
    // and the checks below do that.
    ASSERT_TRUE(object.is_object()) << json.out;
    // A partial failure: the failure's own object, the values read, and each one not read.
    EXPECT_TRUE(object["address"].is_null()) << json.out;
    EXPECT_EQ(object["boardId"], 3917) << json.out;
    EXPECT_EQ(object["kind"], "garbled") << json.out;
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with these words.
    EXPECT_EQ(object["error"].get<std::string>().rfind("reading the address failed on ", 0), 0u)
        << json.out;
    // An entry of errors has the members of the failure at the top level plus field, the name of
    // the value. Removing the values and errors itself leaves just the failure's members, from
    // which the expected entry is built. A value added to show --json must join this list, or it
    // stays in first and the comparison fails.
    Json first = object;
    for (const char* value : {"address", "netmask", "gateway", "mac", "boardId", "firmwareRevision",
                              "compatibleModeAddress", "errors"}) {
        first.erase(value);
    }
    first["field"] = "address";
    // Exactly one entry: the bad reply did not spoil the reads that followed it.
    EXPECT_EQ(object["errors"], Json::array({first})) << json.out;
}

// The cases cover missing and surplus arguments, unknown words and values out of range. The
// simulator is there to show that none of them leads to a connection.
TEST(QvctlUsage, BadUsageExitsWithTwoAndSendsNothing) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const std::string a = sim.address();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", a},
        {"show"},
        {"show", a, "extra"},
        {"show", a, "--bogus"},
        {"set", a},
        {"set", a, "--ip"},
        {"set", a, "--ip", "10.0.0.2", "extra"},
        {"reg"},
        {"reg", "frob", a, "3"},
        {"reg", "read", a},
        {"reg", "read", a, "2048"},
        {"reg", "read", a, "abc"},
        {"reg", "read", a, "3", "--page", "16"},
        {"reg", "read", a, "3", "--page"},
        {"reg", "write", a, "3"},
        {"reg", "write", a, "3", "0x10000"},
        {"reg", "write", a, "3", "-1"},
        {"set", a, "--mask", "255.0.255.0"},
        {"set", a, "--mask", "255.255.255.1"},
        {"watch", a, "3", "--interval", "5"},
        {"scan", "127.0.0.0/24", "--timeout", "5"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const std::string& word : args) joined += " " + word;
        SCOPED_TRACE("qvctl" + joined);
        const RunResult run = runQvctl(args);
        // ASSERT, because the exit code says nothing about the usage check when the run had to be
        // ended at the time limit.
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        // Only the presence of a message is checked here, as the texts differ from case to case;
        // some are compared word for word below.
        EXPECT_FALSE(run.err.empty());
    }
    const RunResult unknown = runQvctl({"frobnicate", a});
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << unknown.err;
    // A slip of the keyboard gets the nearest word, as one line on standard error.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"shwo", a},
              "qvctl: unknown command 'shwo'; did you mean 'show'? (see qvctl --help)\n"},
             {{"show", a, "--timout", "500"},
              "qvctl: unknown option '--timout'; did you mean '--timeout'? (see qvctl show "
              "--help)\n"},
             {{"set", a},
              "qvctl: set needs a setting to change: --ip, --mask, --gateway or --compat-ip (see "
              "qvctl set --help)\n"}}) {
        // The hint names the help that applies: after a known command it is that command's own, as
        // in qvctl show --help, and for an unknown command the general one.
        const RunResult run = runQvctl(args);
        EXPECT_EQ(run.exitCode, 2) << message;
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(run.out, "");
    }

    // With --json, a usage error is a JSON object on standard output as well.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--json", "frobnicate"},
                                               {"show", "--json"},
                                               {"set", a, "--mask", "255.0.255.0", "--json"},
                                               {"reg", "read", a, "2048", "--json"}}) {
        const RunResult run = runQvctl(args);
        EXPECT_EQ(run.exitCode, 2) << args[0];
        const Json failure = parseJson(run.out);
        ASSERT_TRUE(failure.is_object()) << run.out;
        EXPECT_EQ(failure["kind"], "usage") << run.out;
        // The JSON member holds the bare message, and standard error adds "qvctl: " before it and
        // a line end after it. Apart from these the two must agree to the letter.
        EXPECT_EQ("qvctl: " + failure["error"].get<std::string>() + "\n", run.err);
    }
    expectNoConnection(sim);
}

// Anything but four decimal octets 0-255, a host name or usb:N is refused with the reason, exit
// code 2, before any connection is tried or any name looked up, whatever the command. Text that
// a resolver would read as a number in another form (127.1, 0x7f.0.0.1, 0x7f) is no host name.
TEST(QvctlUsage, MalformedAddressIsRefusedBeforeAnythingIsTried) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const char* const malformed[] = {
        "256.1.1.1", "1.2.3",  "1.2.3.4.5",    "0x7f.0.0.1",   "0x7f",        "1.2.3.0400",
        "127.1",     "usb:",   "usb:x",        "usb:1:99",     " 127.0.0.1",  "255.255.255.255",
        "lab_7",     "lab.-x", "lab-.example", "lab..example", "lab example", ""};
    for (const char* text : malformed) {
        // Apart from the address each command line is valid, so the address alone can cause the
        // refusal. That is why set has a --gateway: without a setting to change it would fail for
        // another reason.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"show", text},
                                                   {"doctor", text},
                                                   {"reg", "read", text, "3"},
                                                   {"reg", "write", text, "3", "1"},
                                                   {"set", text, "--gateway", "1.2.3.4"},
                                                   {"bootloader", text, "3", "1"},
                                                   {"watch", text, "3"}}) {
            SCOPED_TRACE(args[0] + " '" + text + "'");
            const RunResult run = runQvctl(args);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 2);
            expectOneLineError(run);
            EXPECT_NE(run.err.find(std::string("'") + text + "'"), std::string::npos) << run.err;
        }
    }
    expectNoConnection(sim);
}

// Leading zeros read as decimal: 127.001.002.003 is 127.1.2.3.
TEST(QvctlUsage, LeadingZerosAreDecimal) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    std::string padded;
    std::size_t start = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // The last octet has no dot after it: find gives npos, and min turns that into the length
        // of the address, so dot - start is still the length of the octet.
        const std::size_t dot = std::min(sim.address().find('.', start), sim.address().size());
        std::string part = sim.address().substr(start, dot - start);
        padded += (octet ? "." : "") + std::string(3 - part.size(), '0') + part;
        start = dot + 1;
    }
    // The read can succeed only if the padded text leads to the simulator's own address. A parser
    // that took leading zeros for octal would turn an octet of 010 into 8.
    const RunResult run = runQvctl({"reg", "read", padded, "20"});
    EXPECT_EQ(run.exitCode, 0) << padded << ": " << run.err;
    EXPECT_EQ(run.out, "0x2711\n");
}

// Options go before or after the address, and --trace is taken before the command too.
TEST(QvctlUsage, OptionsBeforeOrAfterTheAddress) {
    SimProcess sim(simArgs(Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    const std::string a = sim.address();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"reg", "read", "--page", "0", "--json", a, "20"},
             {"reg", "read", a, "--json", "20", "--page", "0"},
             {"reg", "read", a, "20", "--page", "0", "--json"},
             {"--trace", "reg", "read", a, "20", "--json", "--page=0"},
         }) {
        // All four orders ask for the same read, so one expected document serves them. Standard
        // output is parsed as a whole, which means that --trace must not write there. The last
        // case also covers the joined form --page=0.
        const RunResult run = runQvctl(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(parseJson(run.out), (Json{{"page", 0}, {"register", 20}, {"value", 0x2711}}))
            << run.out;
    }
}

// Help for qvctl and for every command, three ways, on standard output with exit code 0; it
// never tries to reach an instrument.
TEST(QvctlUsage, HelpForEveryCommand) {
    const RunResult top = runQvctl({"--help"});
    ASSERT_TRUE(top.finished);
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("Usage: qvctl"), std::string::npos) << top.out;
    EXPECT_EQ(top.err, "");
    EXPECT_EQ(runQvctl({"help"}).out, top.out);

    // The list is kept by hand, so a new command is covered only once it is added here. Commands
    // of two words, such as reg read, have a help text of their own.
    const std::vector<std::vector<std::string>> commands = {
        {"show"},        {"set"},    {"reg", "read"}, {"reg", "write"}, {"bootloader"},
        {"usb", "list"}, {"doctor"}, {"scan"},        {"watch"}};
    for (const auto& command : commands) {
        std::string name = "qvctl";
        for (const std::string& word : command) name += " " + word;
        SCOPED_TRACE(name);
        std::vector<std::string> help = {"help"};
        help.insert(help.end(), command.begin(), command.end());
        std::vector<std::string> longFlag = command;
        longFlag.push_back("--help");
        std::vector<std::string> shortFlag = command;
        shortFlag.push_back("-h");
        // The output of the help command is the reference, and both flags must reproduce it
        // exactly. The flags follow a command without its required arguments, so help has to win
        // over the complaint about those.
        const RunResult viaHelp = runQvctl(help);
        EXPECT_EQ(viaHelp.exitCode, 0) << viaHelp.err;
        EXPECT_NE(viaHelp.out.find("Usage: " + name), std::string::npos) << viaHelp.out;
        for (const auto& args : {longFlag, shortFlag}) {
            const RunResult run = runQvctl(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, viaHelp.out);
            EXPECT_EQ(run.err, "");
        }
    }
    // With --json, help and the version are JSON too.
    EXPECT_EQ(parseJson(runQvctl({"--json", "--help"}).out)["help"].get<std::string>() + "\n",
              top.out);
    const Json version = parseJson(runQvctl({"--version", "--json"}).out);
    EXPECT_EQ(version["version"].get<std::string>().rfind("qvctl ", 0), 0u) << version;

    const RunResult helpHelp = runQvctl({"help", "help"});
    EXPECT_EQ(helpHelp.exitCode, 0) << helpHelp.err;
    EXPECT_NE(helpHelp.out.find("Usage: qvctl help"), std::string::npos) << helpHelp.out;
    // The help command checks the name it is given: help is a valid topic itself, while an unknown
    // one is a usage error with exit code 2.
    const RunResult unknown = runQvctl({"help", "frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos) << unknown.err;
}

// Only the prefix and the single line are fixed, so a new version number needs no change here.
TEST(QvctlUsage, VersionGoesToStdout) {
    const RunResult run = runQvctl({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("qvctl ", 0), 0u) << run.out;
    EXPECT_EQ(splitLines(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace qvctltest
