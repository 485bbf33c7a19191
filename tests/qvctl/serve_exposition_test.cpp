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

TEST(ServeExposition, AFailedProbeNamesItsCauseInOneEscapedLine) {
    Target target;
    target.text = "192.168.1.9";
    Module module;
    module.registers.push_back({100, 0, "temperature", "", 0.1});
    const ProbeResult result =
        failedProbe(target, module, "garbled", "reply \"odd\"\nsecond line \\", 0.25);
    const std::string text = probeExposition(result);
    EXPECT_NE(text.find("\nqv_up 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nqv_probe_duration_seconds 0.25\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("\nqv_probe_failure_info{kind=\"garbled\",reason=\"reply \\\"odd\\\"\\nsecond "
                  "line \\\\\"} 1\n"),
        std::string::npos)
        << text;
    // Neither identity nor registers for an instrument that was not read.
    EXPECT_EQ(text.find("qv_instrument_info"), std::string::npos);
    EXPECT_EQ(text.find("qv_register"), std::string::npos);
}

}  // namespace
}  // namespace qvctl
