// qvctl's command-line parser and trace reader, called directly: no process, no I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "trace_reader.h"

namespace {

qvctl::CommandLine parse(std::vector<std::string> words) {
    words.insert(words.begin(), "qvctl");
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    return qvctl::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(QvctlParse, WhatToRun) {
    const auto line =
        parse({"reg", "read", "--page", "3", "192.168.001.010", "0x10..0x14", "--trace"});
    ASSERT_FALSE(line.finished) << line.message;
    EXPECT_EQ(line.command, qvctl::Command::RegRead);
    EXPECT_EQ(line.target.text, "192.168.1.10");
    EXPECT_EQ(line.target.ip, 0xC0A8010Au);
    EXPECT_EQ(line.page, 3u);
    EXPECT_EQ(line.firstRegister, 0x10u);
    EXPECT_EQ(line.lastRegister, 0x14u);
    EXPECT_TRUE(line.trace);

    const auto usb = parse({"show", "usb:2:5"});
    EXPECT_TRUE(usb.target.usb);
    EXPECT_EQ(usb.target.usbPosition, 2u);
    EXPECT_EQ(usb.target.usbType, 5);

    const auto scan = parse({"scan", "10.1.2.3/30"});
    EXPECT_EQ(scan.scanAddresses, (std::vector<std::uint32_t>{0x0A010201, 0x0A010202}));
    EXPECT_EQ(parse({"scan", "10.1.0.0/16"}).scanAddresses.size(), 65534u);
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
                                               {"nope"}}) {
        const auto line = parse(words);
        EXPECT_TRUE(line.finished) << words[0];
        EXPECT_EQ(line.exitCode, 2) << words[0];
        EXPECT_TRUE(line.toStandardError);
        EXPECT_EQ(line.message.rfind("qvctl: ", 0), 0u) << line.message;
    }
}

TEST(QvctlTraceReader, ReadsTheDocumentedLines) {
    const auto event = qvctl::parseTraceLine(
        "qvconnector 12.345678 #3 connect addr=192.168.1.9 port=7 "
        "result=timeout ms=5001");
    ASSERT_TRUE(event);
    EXPECT_DOUBLE_EQ(event->seconds, 12.345678);
    EXPECT_EQ(event->instance, 3);
    EXPECT_EQ(event->name, "connect");
    EXPECT_EQ(event->key("addr"), "192.168.1.9");
    EXPECT_EQ(event->number("ms"), 5001);
    for (const char* bad : {"", "qvconnector", "qvconnector 1.0 3 connect", "other 1.0 #1 x",
                            "qvconnector 1.0 #-1 connect", "qvconnector 1.0 #1 connect port"}) {
        EXPECT_FALSE(qvctl::parseTraceLine(bad)) << bad;
    }
}

std::vector<qvctl::TraceEvent> events(const std::vector<std::string>& lines) {
    std::vector<qvctl::TraceEvent> parsed;
    for (const std::string& line : lines) parsed.push_back(*qvctl::parseTraceLine(line));
    return parsed;
}

TEST(QvctlTraceReader, SaysWhatWasTried) {
    EXPECT_EQ(qvctl::describeAttempts(events(
                  {"qvconnector 1.000000 #1 connect addr=192.168.1.9 port=6653 result=refused ms=0",
                   "qvconnector 6.000000 #1 connect addr=192.168.1.9 port=7 result=timeout "
                   "ms=5000"})),
              "port 6653 refused, port 7 timed out after 5.0 s");
    EXPECT_EQ(qvctl::describeAttempts(
                  events({"qvconnector 1.0 #1 connect addr=10.0.0.1 port=7 result=connected ms=1",
                          "qvconnector 3.0 #1 probe result=silent ms=2000"})),
              "port 7 connected, probe got no answer after 2.0 s");
    EXPECT_EQ(
        qvctl::describeFailure(events({"qvconnector 1.0 #1 request link=command hex=0114",
                                       "qvconnector 3.0 #1 timeout link=command ms=2000 got=3"})),
        "no reply on port 7 within 2.0 s (3 bytes arrived)");
    EXPECT_EQ(qvctl::describeFailure(events({"qvconnector 1.0 #2 closed link=frame"})),
              "the instrument closed the connection on port 6653");
    EXPECT_EQ(qvctl::describeFailure(events({"qvconnector 1.0 #2 rejected link=command hex=02ff"})),
              "a reply on port 7 failed its checks (02ff)");
    EXPECT_EQ(
        qvctl::describeFailure(events({"qvconnector 1.0 #2 usb-transfer dir=in result=timeout"})),
        "the USB reply timed out");
    EXPECT_EQ(qvctl::describeFailure(events({"qvconnector 1.0 #2 reply link=frame ms=1 hex=00"})),
              "");
}

}  // namespace
