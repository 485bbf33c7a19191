// The text qvctl serve answers a probe with: label values escaped as the exposition format asks,
// whatever an instrument, a reason or a config puts in them.
#include <gtest/gtest.h>

#include "exposition.h"

namespace qvctl {
namespace {

TEST(ServeExposition, LabelValuesAreEscaped) {
    EXPECT_EQ(escapeLabelValue("plain text 1.2"), "plain text 1.2");
    EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(escapeLabelValue("\\\"\n"), "\\\\\\\"\\n");
}

TEST(ServeExposition, AFailureIsLabelledByKindWithOnePhrasePerKind) {
    Target target;
    target.text = "192.168.1.9";
    Module module;
    module.registers.push_back({100, 0, "temperature", "", 0.1});
    // Two failures of one kind with different details: one series, the details left out.
    for (const char* detail : {"no whole reply within 2 s (3 bytes arrived)", "no reply within 2 s",
                               "reply \"odd\"\nsecond line \\"}) {
        const ProbeResult result = failedProbe(target, module, "timeout", detail, 0.25);
        const std::string text = probeExposition(result);
        EXPECT_NE(text.find("\nqv_up 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nqv_probe_duration_seconds 0.25\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nqv_probe_failure_info{kind=\"timeout\",reason=\"the instrument "
                            "did not answer in time\"} 1\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("within 2 s"), std::string::npos) << text;
        // Neither identity nor registers for an instrument that was not read.
        EXPECT_EQ(text.find("qv_instrument_info"), std::string::npos);
        EXPECT_EQ(text.find("qv_register"), std::string::npos);
    }
}

TEST(ServeExposition, InfoSeriesOnlyWithEveryLabelRead) {
    Target target;
    target.text = "192.168.1.9";
    ProbeResult result = failedProbe(target, Module{}, "timeout", "no reply within 2 s", 1);
    result.protocol = "frame";
    result.fields = {{Field::Address, 0xC0A80109, std::nullopt},
                     {Field::Netmask, 0xFFFFFF00, std::nullopt},
                     {Field::Gateway, 0xC0A80101, std::nullopt},
                     {Field::Mac, 0x025156000001, std::nullopt},
                     {Field::BoardId, std::nullopt, std::nullopt}};
    const std::string text = probeExposition(result);
    EXPECT_EQ(text.find("qv_instrument_info"), std::string::npos) << text;
    // No compatible_ip label: the module did not ask for that address.
    EXPECT_NE(text.find("\nqv_network_info{ip=\"192.168.1.9\",netmask=\"255.255.255.0\","
                        "gateway=\"192.168.1.1\"} 1\n"),
              std::string::npos)
        << text;
}

TEST(ServeExposition, AScaleGivesTheDecimalProduct) {
    const struct {
        std::uint16_t value;
        double scale;
        double expected;
    } cases[] = {
        {217, 0.1, 21.7},  {3, 0.3, 0.9},       {65535, 1e-5, 0.65535},
        {100, -2.5, -250}, {7, 1e12, 7e12},     {1, 1, 1},
        {0, 0.1, 0},       {999, 0.001, 0.999}, {12345, 0.01, 123.45},
        {3, 1.1, 3.3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scaledValue(c.value, c.scale), c.expected) << c.value << " x " << c.scale;
    }
    Module module;
    module.registers.push_back({100, 0, "temperature", "", 0.1});
    Target target;
    ProbeResult result;
    result.up = true;
    result.registers.push_back({module.registers[0], 217});
    EXPECT_NE(probeExposition(result).find("\"} 21.7\n"), std::string::npos);
}

}  // namespace
}  // namespace qvctl
