// The emulated USB instrument on its own, in virtual time: what its firmware answers, what each
// fault rule or a script makes of a reply, which report each packet answers, and when an
// interrupt endpoint hands packets out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "register_file.h"
#include "usb_descriptors.h"
#include "usb_faults.h"
#include "usb_firmware.h"
#include "usb_instrument.h"

namespace {

using qvsim::usb::Bytes;
using qvsim::usb::EndpointSetup;
using qvsim::usb::Millis;
using qvsim::usb::UsbFaultPlan;
using qvsim::usb::UsbFaultRule;
using qvsim::usb::UsbInstrument;

qvsim::InstrumentIdentity identity() {
    qvsim::InstrumentIdentity id;
    id.ip = 0xC0A80102;
    id.mask = 0xFFFFFF00;
    id.gateway = 0xC0A80101;
    id.mac = 0x112233445566ULL;
    id.boardId = 0x2711;
    id.firmwareRevision = 0x0105;
    return id;
}

Bytes report(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(64, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

const Bytes kIpRead = report({0xF9, 0x01, 0x00, 0x00});
const Bytes kIpReply = {0x02, 0x01, 0xA8, 0xC0, 0, 0};

std::vector<UsbFaultRule> rules(const std::vector<const char*>& texts) {
    std::vector<UsbFaultRule> parsed;
    for (const char* text : texts) {
        std::string error;
        const auto rule = qvsim::usb::parseUsbFaultRule(text, &error);
        EXPECT_TRUE(rule) << text << ": " << error;
        if (rule) parsed.push_back(*rule);
    }
    return parsed;
}

// One instrument over its own registers, plugged in at time 0.
struct Bench {
    explicit Bench(std::vector<UsbFaultRule> faults = {}, EndpointSetup endpoint = {},
                   qvsim::ChaosSettings chaos = {})
        : registers(identity()),
          firmware(registers),
          instrument(firmware, UsbFaultPlan(std::move(faults), chaos, 0), endpoint) {
        instrument.plug(0);
    }
    UsbInstrument::WriteOutcome write(const Bytes& bytes, Millis now) {
        return instrument.write(bytes.data(), bytes.size(), now);
    }
    qvsim::RegisterFile registers;
    qvsim::usb::RegisterFirmware firmware;
    UsbInstrument instrument;
};

TEST(UsbFirmware, AnswersEveryReportOfTheDesign) {
    qvsim::RegisterFile registers(identity());
    qvsim::usb::RegisterFirmware firmware(registers);
    struct Case {
        const char* what;
        Bytes report;
        std::optional<Bytes> reply;
    };
    Bytes registers20(20, 0);
    registers20[0] = 0x11;  // register 20, the board id, then 21 to 29
    registers20[1] = 0x27;
    registers20[12] = 0x22;  // 26 to 28: the MAC
    registers20[13] = 0x11;
    registers20[14] = 0x44;
    registers20[15] = 0x33;
    registers20[16] = 0x66;
    registers20[17] = 0x55;
    const std::vector<Case> cases = {
        {"address", kIpRead, kIpReply},
        {"netmask", report({0xF9, 0x01, 0x00, 0x01}), Bytes{0x00, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"gateway", report({0xF9, 0x01, 0x00, 0x02}), Bytes{0x01, 0x01, 0xA8, 0xC0, 0, 0}},
        {"MAC", report({0xF9, 0x01, 0x00, 0x03}), Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"unknown selector", report({0xF9, 0x01, 0x00, 0x07}), Bytes(6, 0)},
        // 0x2711 is 10001: 100 and 1, which the library turns into 3917 as over Ethernet.
        {"board id", report({0xFA, 0x01, 0x00, 0x09}),
         Bytes{100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"firmware", report({0xFA, 0x01, 0x00, 0x00}),
         Bytes{0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"register query", report({0xFA, 0x00, 0x00, 20}), registers20},
        {"boot loader", report({0xFA, 0x00, 0x04, 0x02}), Bytes{0xFA, 0x00, 0x04, 0x02, 0, 0}},
        {"network write", Bytes{0xF9, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0A}, std::nullopt},
        {"unknown family", report({0x42}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(firmware.answer(c.report), c.reply) << c.what;
    // The write above set the gateway, whole.
    EXPECT_EQ(firmware.answer(report({0xF9, 0x01, 0x00, 0x02})),
              (Bytes{0x01, 0x00, 0x00, 0x0A, 0, 0}));
    // A board id beyond two decimal halves travels as its two bytes.
    registers.store(qvsim::reg::kBoardId, 0xABCD);
    EXPECT_EQ(firmware.answer(report({0xFA, 0x01, 0x00, 0x09}))->at(0), 0xAB);
}

TEST(UsbInstrument, FaultRulesShapeTheReply) {
    struct Case {
        std::vector<const char*> rules;
        std::vector<Bytes> packets;  // what the IN endpoint hands out, in order, by 1 s
    };
    Bytes cut = kIpReply;
    cut.resize(3);
    const std::vector<Case> cases = {
        {{}, {kIpReply}},     {{"silent"}, {}},           {{"silent@2"}, {kIpReply}},
        {{"short:3"}, {cut}}, {{"short"}, {Bytes{0x02}}},
    };
    for (const Case& c : cases) {
        Bench bench(rules(c.rules));
        bench.write(kIpRead, 0);
        std::vector<Bytes> packets;
        while (auto packet = bench.instrument.read(1000)) packets.push_back(*packet);
        EXPECT_EQ(packets, c.packets) << (c.rules.empty() ? "none" : c.rules[0]);
    }

    Bench oversized(rules({"oversized"}));
    oversized.write(kIpRead, 0);
    const auto longer = oversized.instrument.read(0);
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size(), 65u);  // more than a packet holds
    EXPECT_EQ(Bytes(longer->begin(), longer->begin() + 6), kIpReply);

    Bench noise(rules({"noise"}));
    noise.write(kIpRead, 0);
    EXPECT_EQ(noise.instrument.read(0), kIpReply);
    const auto after = noise.instrument.read(0);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, kIpReply);
    EXPECT_FALSE(noise.instrument.read(0));
}

TEST(UsbInstrument, LateRepliesAndUnaskedReportsComeOnTime) {
    Bench late(rules({"late:50@1"}));
    late.write(kIpRead, 10);
    EXPECT_EQ(late.instrument.nextDue(10), 60);
    EXPECT_FALSE(late.instrument.read(59));
    EXPECT_EQ(late.instrument.read(60), kIpReply);
    late.write(kIpRead, 70);  // report 2 is on time
    EXPECT_EQ(late.instrument.read(70), kIpReply);

    Bench unasked(rules({"unasked:30"}));
    EXPECT_FALSE(unasked.instrument.read(29));
    const auto first = unasked.instrument.read(30);  // noise: nothing was asked yet
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 6u);
    unasked.write(kIpRead, 40);
    EXPECT_EQ(unasked.instrument.read(40), kIpReply);
    EXPECT_EQ(unasked.instrument.nextDue(40), 60);
    EXPECT_EQ(unasked.instrument.read(60), kIpReply);  // the last reply again
}

TEST(UsbInstrument, UntakenReportsAndRemovalCount) {
    Bench bench(rules({"untaken@1", "remove-after:3"}));
    const auto first = bench.write(kIpRead, 0);
    EXPECT_FALSE(first.taken);
    EXPECT_FALSE(bench.instrument.read(100));  // a report never taken is never answered
    const auto second = bench.write(kIpRead, 100);
    EXPECT_TRUE(second.taken);
    EXPECT_EQ(second.accepted, kIpRead.size());
    EXPECT_FALSE(second.removeNow);
    EXPECT_TRUE(bench.write(kIpRead, 200).removeNow);  // the third report, untaken one included
}

// What a test fixture that drives the instrument in-process asks of it.
TEST(UsbInstrument, InProcessControls) {
    Bench bench;
    bench.instrument.holdWrites(true);
    EXPECT_FALSE(bench.write(kIpRead, 0).taken);
    bench.instrument.holdWrites(false);
    EXPECT_FALSE(bench.instrument.read(10));  // a report not taken is not received
    EXPECT_EQ(bench.instrument.reportsSeen(), 0);

    // A report taken in part is neither answered nor acted on: the gateway stays as it was.
    bench.instrument.limitWrites(4);
    const Bytes gatewayWrite = {0xF9, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0A};
    EXPECT_EQ(bench.write(gatewayWrite, 20).accepted, 4u);
    bench.instrument.limitWrites(8);
    EXPECT_EQ(bench.write(kIpRead, 20).accepted, 8u);
    EXPECT_FALSE(bench.instrument.holdsPackets());
    EXPECT_EQ(bench.registers.read(qvsim::reg::kGatewayHigh), 0xC0A8);
    EXPECT_EQ(bench.instrument.reportsSeen(), 2);
    bench.instrument.limitWrites(std::nullopt);
    EXPECT_EQ(bench.write(kIpRead, 20).accepted, 64u);
    bench.instrument.sendUnasked({0xAB}, 20);
    EXPECT_EQ(bench.instrument.read(20), kIpReply);
    EXPECT_EQ(bench.instrument.read(20), Bytes{0xAB});
    EXPECT_FALSE(bench.instrument.read(20));
}

// What a driver that checks the host against the instrument reads: which report each packet
// answers, when it was ready and when the endpoint handed it out.
TEST(UsbInstrument, PacketsSayWhatTheyAnswer) {
    using Tag = std::pair<int, Millis>;  // answers, handed out at
    auto handedOut = [](UsbInstrument& instrument, Millis until) {
        std::vector<Tag> tags;
        for (Millis now = 0; now <= until; ++now) {
            while (auto packet = instrument.readPacket(now)) {
                tags.emplace_back(packet->answers, packet->handedOutAt);
            }
        }
        return tags;
    };
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "interrupt" : "bulk");
        EndpointSetup endpoint;
        if (polled) {
            endpoint.kind = EndpointSetup::Kind::Interrupt;
            endpoint.intervalMs = 10;
        }
        Bench bench(rules({"noise@1", "late:30@2", "unasked:100"}), endpoint);
        bench.write(kIpRead, 1);  // answered at once, noise behind it
        bench.write(kIpRead, 2);  // answered at 32 ms
        bench.instrument.sendUnasked({0xAB}, 5);
        bench.write(report({0xF9, 0x00, 0x00, 0x00}), 6);  // a network write: no answer
        EXPECT_EQ(bench.instrument.answersQueued(), (std::vector<int>{1, 2}));
        const std::vector<Tag> expected =
            polled ? std::vector<Tag>{{1, 10}, {0, 20}, {0, 30}, {2, 40}, {0, 100}}
                   : std::vector<Tag>{{1, 1}, {0, 1}, {0, 5}, {2, 32}, {0, 100}};
        EXPECT_EQ(handedOut(bench.instrument, 105), expected);
        EXPECT_TRUE(bench.instrument.answersQueued().empty());
    }
    // A driver that asks late learns when the packet was handed out, not when it asked.
    Bench late;
    late.write(kIpRead, 3);
    const auto packet = late.instrument.readPacket(50);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->bytes, kIpReply);
    EXPECT_EQ(packet->due, 3);
    EXPECT_EQ(packet->handedOutAt, 3);
}

// A scripted plan: the script gives each report's faults, in order, and the rules still apply.
TEST(UsbInstrument, ScriptedFaultsShapeEachReport) {
    std::vector<qvsim::usb::ReportFaults> script(5);
    script[0].lateMs = 40;
    script[1].silent = true;
    script[2].keepBytes = 2;
    script[2].extraBytes = 3;
    script[3].untaken = true;
    script[4].keepBytes = 4;  // split: the last two bytes 10 ms after the first four
    script[4].restAfterMs = 10;
    std::vector<int> asked;
    const UsbFaultPlan::ReportScript next = [&](int number, std::size_t replySize,
                                                std::size_t packetSize) {
        asked.push_back(number);
        EXPECT_EQ(replySize, 6u);
        EXPECT_EQ(packetSize, 64u);
        return script.at(static_cast<std::size_t>(number - 1));
    };
    qvsim::RegisterFile registers(identity());
    qvsim::usb::RegisterFirmware firmware(registers);
    UsbInstrument instrument(firmware, UsbFaultPlan(rules({"noise@3"}), next), EndpointSetup{});
    instrument.plug(0);
    for (Millis now : {0, 1, 2, 3, 4}) {
        const bool taken = instrument.write(kIpRead.data(), kIpRead.size(), now).taken;
        EXPECT_EQ(taken, now != 3) << now;
    }
    EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(instrument.answersQueued(), (std::vector<int>{3, 5, 5, 1}));
    const auto cut = instrument.readPacket(2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->answers, 3);
    ASSERT_EQ(cut->bytes.size(), 5u);  // two bytes of the reply, three of noise
    EXPECT_EQ(Bytes(cut->bytes.begin(), cut->bytes.begin() + 2), (Bytes{0x02, 0x01}));
    EXPECT_EQ(instrument.readPacket(2)->answers, 0);  // the noise rule on top
    EXPECT_EQ(instrument.readPacket(4)->bytes, (Bytes{0x02, 0x01, 0xA8, 0xC0}));
    EXPECT_EQ(instrument.nextDue(4), 14);
    const auto rest = instrument.readPacket(14);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->answers, 5);
    EXPECT_EQ(rest->bytes, (Bytes{0, 0}));
    EXPECT_EQ(instrument.nextDue(14), 40);
    EXPECT_EQ(instrument.readPacket(40)->answers, 1);
    EXPECT_FALSE(instrument.readPacket(1000));
}

TEST(UsbInstrument, InterruptEndpointHandsOnePacketOutAPollingTick) {
    EndpointSetup endpoint;
    endpoint.kind = EndpointSetup::Kind::Interrupt;
    endpoint.intervalMs = 10;
    Bench bench(rules({"noise"}), endpoint);
    bench.write(kIpRead, 3);
    // Ready at 3 ms, out at the next poll (10 ms); the noise behind it at the poll after.
    EXPECT_EQ(bench.instrument.nextDue(3), 10);
    EXPECT_FALSE(bench.instrument.read(9));
    EXPECT_EQ(bench.instrument.read(10), kIpReply);
    EXPECT_FALSE(bench.instrument.read(15));
    EXPECT_EQ(bench.instrument.nextDue(15), 20);
    EXPECT_TRUE(bench.instrument.read(21));
    EXPECT_FALSE(bench.instrument.read(40));
}

// A driver that serves transfers only when the host submits or reaps one: the ticks passed since
// it last asked carried one packet each into the waiting transfer, unless it said none waited;
// a packet ready in the past takes the next tick.
TEST(UsbInstrument, InterruptEndpointCountsTheTicksADriverDidNotAskAbout) {
    EndpointSetup endpoint;
    endpoint.kind = EndpointSetup::Kind::Interrupt;
    endpoint.intervalMs = 10;
    const Bytes a = {0xA}, b = {0xB}, c = {0xC};
    {
        SCOPED_TRACE("a transfer waited throughout");
        Bench bench({}, endpoint);
        for (const Bytes& packet : {a, b, c}) bench.instrument.sendUnasked(packet, 1);
        EXPECT_EQ(bench.instrument.read(45), a);  // the polls at 10, 20 and 30 ms
        EXPECT_EQ(bench.instrument.read(45), b);
        EXPECT_EQ(bench.instrument.read(45), c);
        EXPECT_FALSE(bench.instrument.read(45));
    }
    {
        SCOPED_TRACE("no transfer waited");
        Bench bench({}, endpoint);
        for (const Bytes& packet : {a, b}) bench.instrument.sendUnasked(packet, 1);
        bench.instrument.noReadWaiting(45);
        EXPECT_FALSE(bench.instrument.read(45));
        EXPECT_EQ(bench.instrument.read(50), a);
        EXPECT_FALSE(bench.instrument.read(55));
        EXPECT_EQ(bench.instrument.nextDue(55), 60);
        EXPECT_EQ(bench.instrument.read(60), b);
        // Ready at 45 ms, before the poll at 60 that carried b: out now, on a tick of its own.
        bench.instrument.sendUnasked(c, 45);
        EXPECT_EQ(bench.instrument.read(62), c);
        EXPECT_FALSE(bench.instrument.read(62));
    }
}

TEST(UsbInstrument, ChaosRepeatsWithItsSeed) {
    qvsim::ChaosSettings chaos;
    chaos.enabled = true;
    chaos.seed = 5;
    chaos.rate = 0.5;
    chaos.maxDelayMs = 80;
    auto faultsOf = [&chaos](std::size_t instrument) {
        const UsbFaultPlan plan({}, chaos, instrument);
        std::vector<std::string> drawn;
        for (int n = 1; n <= 40; ++n) drawn.push_back(plan.forReport(n, 6, 64).describe());
        return drawn;
    };
    const auto once = faultsOf(0);
    EXPECT_EQ(once, faultsOf(0));
    EXPECT_NE(once, faultsOf(1));
    const auto none = std::count(once.begin(), once.end(), std::string());
    EXPECT_GT(none, 5);
    EXPECT_LT(none, 35);
}

TEST(UsbFaultRules, Parsing) {
    std::string error;
    for (const char* good :
         {"silent", "late:5@1,3", "short", "short:4", "oversized", "oversized:10@2", "noise",
          "unasked:100", "untaken@1", "remove-after:3", "replug:500"}) {
        EXPECT_TRUE(qvsim::usb::parseUsbFaultRule(good, &error)) << good << ": " << error;
    }
    for (const char* bad : {"", "late", "late:0", "late:x", "silent:3", "unasked:10@1", "replug",
                            "short@", "split", "remove-after:-1"}) {
        error.clear();
        EXPECT_FALSE(qvsim::usb::parseUsbFaultRule(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_TRUE(qvsim::usb::parseEndpoint("bulk"));
    EXPECT_EQ(qvsim::usb::parseEndpoint("interrupt:8")->intervalMs, 8);
    for (const char* bad : {"interrupt", "interrupt:0", "interrupt:256", "iso", "bulk:1"}) {
        EXPECT_FALSE(qvsim::usb::parseEndpoint(bad)) << bad;
    }
}

TEST(UsbDescriptors, InterruptEndpointCarriesItsInterval) {
    qvsim::usb::DeviceIdentity device;
    EndpointSetup endpoint;
    endpoint.kind = EndpointSetup::Kind::Interrupt;
    endpoint.intervalMs = 8;
    const Bytes d = qvsim::usb::deviceDescriptors(device, endpoint);
    ASSERT_EQ(d.size(), 18u + 9 + 9 + 7 + 7);
    const Bytes in(d.end() - 7, d.end());
    EXPECT_EQ(in, (Bytes{7, 0x05, 0x81, 0x03, 64, 0, 8}));
    EXPECT_EQ(d[d.size() - 14 + 3], 0x02);  // the OUT endpoint stays bulk
}

}  // namespace
