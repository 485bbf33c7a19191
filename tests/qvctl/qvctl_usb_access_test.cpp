// qvctl doctor's advice for a USB instrument it may not open or another program holds: each
// thing a user trips over leads to its own fix. The facts themselves are gathered from a real
// node in the qvsim usb suite.
#include <gtest/gtest.h>

#include "usb_access.h"

namespace {

using qvctl::accessAdvice;
using qvctl::UsbNodeFacts;

UsbNodeFacts deniedNode() {
    UsbNodeFacts facts;
    facts.known = true;
    facts.node = "/dev/bus/usb/001/004";
    facts.mode = "crw-rw-r--";
    facts.group = "root";
    facts.user = "ada";
    facts.groupExists = true;
    return facts;
}

TEST(UsbAccessAdvice, EachCauseHasItsFix) {
    struct Case {
        const char* what;
        void (*set)(UsbNodeFacts&);
        const char* detail;  // a part of the detail
        const char* next;    // a part of the fix
    } cases[] = {
        {"no rule", [](UsbNodeFacts&) {}, "70-qvconnector.rules is not installed",
         "sudo apt install qvconnector-udev"},
        {"rule where udev does not read it",
         [](UsbNodeFacts& f) { f.unreadRulePath = "/usr/local/lib/udev/rules.d/x.rules"; },
         "which udev does not read", "sudo install -m 644 /usr/local/lib/udev/rules.d/x.rules"},
        {"rule not applied to the node yet",
         [](UsbNodeFacts& f) { f.rulePath = "/usr/lib/udev/rules.d/70-qvconnector.rules"; },
         "is installed but not applied to it", "udevadm trigger --subsystem-match=usb"},
        {"group granted but not in this session",
         [](UsbNodeFacts& f) {
             f.rulePath = "/etc/udev/rules.d/70-qvconnector.rules";
             f.group = "plugdev";
             f.inGroupListed = true;
         },
         "this session started before that", "log in again"},
        {"not in the group",
         [](UsbNodeFacts& f) {
             f.rulePath = "/etc/udev/rules.d/70-qvconnector.rules";
             f.group = "plugdev";
         },
         "ada is not in plugdev", "sudo usermod -aG plugdev ada, then log in again"},
        {"over SSH, where uaccess gives nothing",
         [](UsbNodeFacts& f) {
             f.rulePath = "/etc/udev/rules.d/70-qvconnector.rules";
             f.group = "plugdev";
             f.overSsh = true;
         },
         "over SSH the rule's uaccess", "sudo usermod -aG plugdev ada"},
        {"no such group",
         [](UsbNodeFacts& f) {
             f.rulePath = "/etc/udev/rules.d/70-qvconnector.rules";
             f.group = "plugdev";
             f.groupExists = false;
         },
         "ada is not in plugdev", "sudo groupadd plugdev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbNodeFacts facts = deniedNode();
        c.set(facts);
        const qvctl::Advice advice = accessAdvice(facts);
        EXPECT_NE(advice.detail.find(facts.node), std::string::npos) << advice.detail;
        EXPECT_NE(advice.detail.find(c.detail), std::string::npos) << advice.detail;
        EXPECT_NE(advice.next.find(c.next), std::string::npos) << advice.next;
    }
}

TEST(UsbAccessAdvice, HoldersNamedWhenFound) {
    EXPECT_EQ(qvctl::holderAdvice("/dev/bus/usb/001/004", {{41, "python3"}, {97, "labview"}}).next,
              "close python3 (pid 41), labview (pid 97), then try again");
    const qvctl::Advice unseen = qvctl::holderAdvice("/dev/bus/usb/001/004", {});
    EXPECT_NE(unseen.detail.find("could not be found"), std::string::npos);
    EXPECT_NE(unseen.next.find("fuser -v /dev/bus/usb/001/004"), std::string::npos);
    // Without a node (Windows) there is nothing to look for, and no Linux tool to name.
    EXPECT_EQ(qvctl::holderAdvice("", {}).next,
              "close the other program that uses the instrument, then try again");
}

}  // namespace
