// qvctl's command-line parser and its words over the trace, called directly: no process, no
// network.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "command_line.h"
#include "trace_reader.h"

namespace {

// Checks how qvctl turns its command-line words into a command, target, numbers and flags, and how
// it words attempts and durations taken from a trace. The parsing tests go through one helper that
// builds an argument array and hands back the parsed result, which they then compare field by
// field. A result marked finished carries text to print and an exit code, 0 for help and 2 for a
// usage error; an unfinished one describes work still to do. The trace tests instead build events
// from literal trace lines, or pass in milliseconds, and compare the resulting phrases. The tests
// share no state, so they can run in any order.
qvctl::CommandLine parse(std::vector<std::string> words) {
    // The program name takes slot 0, as it would in main, so the caller's first word lands in slot
    // 1. The vector is a copy, so the insert leaves the caller's list alone.
    words.insert(words.begin(), "qvctl");
    std::vector<const char*> argv;
    // These pointers lead into the strings held by words, so words must not change from here on.
    // Both vectors end with this call while the tests go on reading the result, so a CommandLine
    // must not keep pointers into argv.
    for (const std::string& word : words) argv.push_back(word.c_str());
    return qvctl::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(QvctlParse, WhatToRun) {
    // The padded octets are read as decimal: 010 means 10, not octal 8, and the address is
    // rewritten without the zeros.
    const auto line =
        parse({"reg", "read", "--page", "3", "192.168.001.010", "0x10..0x14", "--trace"});
    ASSERT_FALSE(line.finished) << line.message;
    EXPECT_EQ(line.command, qvctl::Command::RegRead);
    EXPECT_EQ(line.target.text, "192.168.1.10");
    EXPECT_EQ(line.target.ip, 0xC0A8010Au);
    EXPECT_EQ(line.page, 3u);
    // Both ends of the range are kept as written, here in hexadecimal, so 0x10..0x14 ends at 0x14
    // and not one past it.
    EXPECT_EQ(line.firstRegister, 0x10u);
    EXPECT_EQ(line.lastRegister, 0x14u);
    EXPECT_TRUE(line.trace);

    // The first number after usb: is the position and the second is the type.
    const auto usb = parse({"show", "usb:2:5"});
    EXPECT_TRUE(usb.target.usb);
    EXPECT_EQ(usb.target.usbPosition, 2u);
    EXPECT_EQ(usb.target.usbType, 5);

    // A MAC in either case names the same instrument, written as qvctl prints MACs.
    const auto mac = parse({"show", "usb:mac=02:51:56:00:0A:fF", "--json"});
    // ASSERT ends the test here on a failed parse and prints the parser's own message, so the
    // fields below are not compared for a line that was refused.
    ASSERT_FALSE(mac.finished) << mac.message;
    EXPECT_TRUE(mac.target.usb);
    EXPECT_EQ(mac.target.usbMac, 0x025156000AFFull);
    // Parsing takes the MAC from the text alone and leaves it marked as not yet found.
    EXPECT_FALSE(mac.target.usbMacFound);
    EXPECT_EQ(mac.target.text, "usb:mac=02:51:56:00:0a:ff");
    EXPECT_TRUE(parse({"usb", "list", "--mac"}).usbMacs);
    EXPECT_FALSE(parse({"usb", "list"}).usbMacs);

    const auto scan = parse({"scan", "10.1.2.3/30"});
    EXPECT_EQ(scan.scanAddresses, (std::vector<std::uint32_t>{0x0A010201, 0x0A010202}));
    // Sixteen host bits give 65536 addresses, less the network and broadcast addresses.
    EXPECT_EQ(parse({"scan", "10.1.0.0/16"}).scanAddresses.size(), 65534u);

    const auto apply = parse({"apply", "bench.csv", "--yes", "--timeout", "200"});
    ASSERT_FALSE(apply.finished) << apply.message;
    EXPECT_EQ(apply.command, qvctl::Command::Apply);
    EXPECT_EQ(apply.inventoryPath, "bench.csv");
    EXPECT_TRUE(apply.yes);
    EXPECT_EQ(apply.timeoutMs, 200);
    EXPECT_FALSE(parse({"apply", "bench.csv"}).yes);  // a plan alone unless asked
    const auto inventory = parse({"inventory", "10.0.0.0/24", "10.0.1.0/24", "--usb", "--csv"});
    ASSERT_FALSE(inventory.finished) << inventory.message;
    // Networks stay as text, in the order typed.
    EXPECT_EQ(inventory.networks, (std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24"}));
    EXPECT_TRUE(inventory.usbToo && inventory.csv && !inventory.compatible);
    // With --usb no network is needed, while a bare inventory is a usage error in
    // UsageErrorsFinishWithTwo.
    EXPECT_FALSE(parse({"inventory", "--usb"}).finished);

    // --json anywhere on the line, on every command.
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"--json", "show", "1.2.3.4"},
                                               {"show", "--json", "1.2.3.4"},
                                               {"set", "1.2.3.4", "--gateway", "1.2.3.1", "--json"},
                                               {"reg", "write", "--json", "1.2.3.4", "3", "1"},
                                               {"bootloader", "1.2.3.4", "3", "1", "--json"},
                                               {"usb", "list", "--json"},
                                               {"watch", "1.2.3.4", "3", "--json"}}) {
        const auto json = parse(words);
        EXPECT_FALSE(json.finished) << json.message;
        EXPECT_TRUE(json.json) << words[0];
    }
    // A netmask that is not ones then zeros goes only with --force.
    const auto forced = parse({"set", "1.2.3.4", "--mask", "255.0.255.0", "--force"});
    ASSERT_FALSE(forced.finished) << forced.message;
    // Using at(0) makes an empty change list fail the test with an exception rather than read past
    // the end.
    EXPECT_EQ(forced.changes.at(0).value, 0xFF00FF00u);
    for (const char* mask : {"255.255.255.0", "255.255.255.255", "128.0.0.0", "0.0.0.0"}) {
        EXPECT_FALSE(parse({"set", "1.2.3.4", "--mask", mask}).finished) << mask;
    }
}

// Help as a person reads it: within 80 columns, without the parser's type and range labels.
TEST(QvctlParse, HelpFitsAndSaysNoMoreThanNeeded) {
    for (const auto& words : std::vector<std::vector<std::string>>{{"--help"},
                                                                   {"help", "help"},
                                                                   {"show", "--help"},
                                                                   {"set", "--help"},
                                                                   {"reg", "read", "--help"},
                                                                   {"watch", "--help"},
                                                                   {"scan", "--help"},
                                                                   {"apply", "--help"},
                                                                   {"inventory", "--help"},
                                                                   {"doctor", "--help"}}) {
        const auto help = parse(words);
        ASSERT_TRUE(help.finished);
        EXPECT_EQ(help.exitCode, 0) << words[0];
        std::size_t start = 0;
        for (std::size_t end; (end = help.message.find('\n', start)) != std::string::npos;
             start = end + 1) {
            // The length leaves out the newline, so a line of exactly 80 characters passes and one
            // of 81 fails.
            EXPECT_LE(end - start, 80u) << help.message.substr(start, end - start);
        }
        // The search is case-sensitive and matches inside longer words, so help text containing
        // CONTEXT would fail on TEXT too.
        for (const char* leftover : {"REQUIRED", "UINT", "INT:", "TEXT"}) {
            EXPECT_EQ(help.message.find(leftover), std::string::npos) << leftover << help.message;
        }
    }
}

TEST(QvctlParse, UsageErrorsFinishWithTwo) {
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"show"},
                                               {"show", "1.2.3"},
                                               {"reg", "read", "1.2.3.4", "5..4"},
                                               {"reg", "read", "1.2.3.4", "2047..2048"},
                                               {"watch", "1.2.3.4", "1", "--interval", "0"},
                                               {"scan", "1.2.3.4/8"},
                                               {"set", "1.2.3.4"},
                                               {"set", "1.2.3.4", "--mask", "255.0.255.0"},
                                               {"set", "1.2.3.4", "--mask", "0.255.255.255"},
                                               {"show", "255.255.255.255"},
                                               {"show", "usb:mac="},
                                               {"show", "usb:mac=02:51:56:00:00"},
                                               {"show", "usb:mac=02:51:56:00:00:01:02"},
                                               {"show", "usb:mac=02-51-56-00-00-01"},
                                               {"show", "usb:mac=2:51:56:00:00:01"},
                                               {"show", "usb:mac=02:51:56:00:00:0g"},
                                               {"apply"},
                                               {"inventory"},
                                               {"inventory", "10.0.0.0/8"},
                                               {"inventory", "10.0.0.0/24", "lab"},
                                               {"nope"}}) {
        const auto line = parse(words);
        EXPECT_TRUE(line.finished) << words[0];
        EXPECT_EQ(line.exitCode, 2) << words[0];
        EXPECT_TRUE(line.toStandardError);
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // when the message begins with the prefix and npos otherwise.
        EXPECT_EQ(line.message.rfind("qvctl: ", 0), 0u) << line.message;
    }
}

// A slip of the keyboard is named with the nearest word qvctl knows; a word too far from every
// one gets no guess; `set` without a setting says what it needs in plain words.
TEST(QvctlParse, MistakesGetAPlainMessageAndTheNearestWord) {
    // Expected texts leave out the leading "qvctl: " and the final newline, which the loop adds.
    // Some rows pin down finer points: --timout=5 is reported without its value, --trase typed
    // before show still points to the help of show, and --force or --json does not count as a
    // setting for set.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"shwo", "1.2.3.4"}, "unknown command 'shwo'; did you mean 'show'? (see qvctl --help)"},
        {{"--json", "sett", "1.2.3.4"},
         "unknown command 'sett'; did you mean 'set'? (see qvctl --help)"},
        {{"xyzzy"}, "unknown command 'xyzzy' (see qvctl --help)"},
        {{"s", "1.2.3.4"}, "unknown command 's' (see qvctl --help)"},
        {{"reg", "raed", "1.2.3.4", "3"},
         "unknown command 'reg raed'; did you mean 'reg read'? (see qvctl reg --help)"},
        {{"usb", "lsit"},
         "unknown command 'usb lsit'; did you mean 'usb list'? (see qvctl usb --help)"},
        {{"help", "shwo"}, "unknown command 'shwo'; did you mean 'show'? (see qvctl --help)"},
        {{"reg"}, "reg needs a command: read or write (see qvctl reg --help)"},
        {{"show", "1.2.3.4", "--timout", "5"},
         "unknown option '--timout'; did you mean '--timeout'? (see qvctl show --help)"},
        {{"show", "1.2.3.4", "--timout=5"},
         "unknown option '--timout'; did you mean '--timeout'? (see qvctl show --help)"},
        {{"--trase", "show", "1.2.3.4"},
         "unknown option '--trase'; did you mean '--trace'? (see qvctl show --help)"},
        {{"reg", "read", "1.2.3.4", "3", "--pgae", "2"},
         "unknown option '--pgae'; did you mean '--page'? (see qvctl reg read --help)"},
        {{"set", "1.2.3.4", "--gatway", "1.2.3.1"},
         "unknown option '--gatway'; did you mean '--gateway'? (see qvctl set --help)"},
        {{"show", "1.2.3.4", "-x"}, "unknown option '-x' (see qvctl show --help)"},
        {{"show", "1.2.3.4", "--frobnicate"},
         "unknown option '--frobnicate' (see qvctl show --help)"},
        {{"show", "1.2.3.4", "extra"}, "unexpected argument 'extra' (see qvctl show --help)"},
        {{"set", "1.2.3.4"},
         "set needs a setting to change: --ip, --mask, --gateway or --compat-ip (see qvctl set "
         "--help)"},
        {{"set", "1.2.3.4", "--force", "--json"},
         "set needs a setting to change: --ip, --mask, --gateway or --compat-ip (see qvctl set "
         "--help)"},
    };
    for (const auto& [words, message] : cases) {
        const auto line = parse(words);
        EXPECT_TRUE(line.finished && line.toStandardError && line.exitCode == 2) << message;
        EXPECT_EQ(line.message, "qvctl: " + message + "\n");
    }
    // What the messages point to still works: help for the group, settings given.
    EXPECT_EQ(parse({"reg", "--help"}).exitCode, 0);
    // One setting is enough for set, and --compat-ip alone will do.
    EXPECT_FALSE(parse({"set", "1.2.3.4", "--compat-ip", "1.2.3.5"}).finished);
}

// The same words for help and version as qvsim's (tests/simulator).
TEST(QvctlParse, HelpAndVersionInTheSharedWords) {
    const std::string help = parse({"--help"}).message;
    EXPECT_NE(help.find("show this help and exit"), std::string::npos) << help;
    EXPECT_NE(help.find("print the version and exit"), std::string::npos) << help;
}

// Gives the trace tests their input by parsing literal lines in order. Each line must be well
// formed, because the result of parseLine is dereferenced directly.
std::vector<qvctl::TraceEvent> events(const std::vector<std::string>& lines) {
    std::vector<qvctl::TraceEvent> parsed;
    for (const std::string& line : lines) parsed.push_back(*qvconnector::trace::parseLine(line));
    return parsed;
}

// Each event becomes one phrase, joined by commas in trace order. The connect phrases leave out
// their ms, while the silent probe shows its wait, 2000 ms, as 2.0 s.
TEST(QvctlTraceWords, SaysWhatWasTried) {
    EXPECT_EQ(qvctl::describeAttempts(
                  events({"qvconnector 1.0 #1 connect addr=10.0.0.1 port=6653 result=refused ms=0",
                          "qvconnector 1.0 #1 connect addr=10.0.0.1 port=7 result=connected ms=1",
                          "qvconnector 3.0 #1 probe result=silent ms=2000"})),
              "port 6653 refused, port 7 connected, probe got no answer after 2.0 s");
}

// Both functions round halves up, but to different digits. secondsAfter keeps one decimal
// throughout: 49 gives 0.0 and 50 gives 0.1. secondsWithin agrees up to 949, then from 950, where
// the rounded value reaches 1.0, gives whole seconds: 2500 becomes 3, and 5003 becomes 5, so it
// goes to the nearest second and not always upwards.
TEST(QvctlTraceWords, TimesInTheDocumentedDigits) {
    for (const auto& [ms, after, within] :
         std::vector<std::tuple<long long, std::string, std::string>>{{0, "0.0 s", "0.0 s"},
                                                                      {49, "0.0 s", "0.0 s"},
                                                                      {50, "0.1 s", "0.1 s"},
                                                                      {949, "0.9 s", "0.9 s"},
                                                                      {950, "1.0 s", "1 s"},
                                                                      {1990, "2.0 s", "2 s"},
                                                                      {2500, "2.5 s", "3 s"},
                                                                      {5003, "5.0 s", "5 s"}}) {
        EXPECT_EQ(qvctl::secondsAfter(ms), after) << ms;
        EXPECT_EQ(qvctl::secondsWithin(ms), within) << ms;
    }
}

}  // namespace
