#include "usb_access.h"

namespace qvctl {
namespace {

const std::string kGroup = kUsbGroup;

std::string joinGroup(const UsbNodeFacts& facts) {
    return "sudo usermod -aG " + kGroup + " " + (facts.user.empty() ? "USER" : facts.user) +
           ", then log in again";
}

}  // namespace

Advice accessAdvice(const UsbNodeFacts& facts) {
    if (!facts.known) {
        return {"this user may not open the instrument's device",
                "give this user access to the instrument's device (see docs/first-connection.md)"};
    }
    const std::string found = facts.node + " is " + facts.mode + " group " + facts.group +
                              "; this user (" + facts.user + ") may not open it";
    if (facts.rulePath.empty() && !facts.unreadRulePath.empty()) {
        return {
            found + "; the udev rule is in " + facts.unreadRulePath + ", which udev does not read",
            "sudo install -m 644 " + facts.unreadRulePath +
                " /etc/udev/rules.d/, then sudo udevadm control --reload-rules && sudo "
                "udevadm trigger --subsystem-match=usb --action=change"};
    }
    if (facts.rulePath.empty()) {
        return {found + "; the udev rule " + std::string(kUdevRuleName) + " is not installed",
                "install the udev rule: sudo apt install qvconnector-udev (from source: see "
                "docs/install.md), then plug the instrument in again"};
    }
    if (facts.group != kGroup) {
        return {found + "; the rule " + facts.rulePath + " is installed but not applied to it",
                "sudo udevadm trigger --subsystem-match=usb --action=change, or plug the "
                "instrument in again"};
    }
    if (!facts.inGroupNow && facts.inGroupListed) {
        return {found + "; " + facts.user + " is in " + kGroup +
                    " in the group database, but this session started before that",
                "log in again (or run newgrp " + kGroup + ") so that the session has the group"};
    }
    if (!facts.inGroupNow) {
        const std::string ssh =
            facts.overSsh ? "; over SSH the rule's uaccess (for the user at the seat) gives nothing"
                          : "";
        const std::string missing =
            facts.groupExists ? ""
                              : " (the group does not exist yet: sudo groupadd " + kGroup + ")";
        return {found + "; " + facts.user + " is not in " + kGroup + ssh,
                joinGroup(facts) + missing};
    }
    return {found + " although " + facts.user + " is in " + kGroup,
            "check the node's rights with ls -l " + facts.node +
                "; run with --trace and send the output to support"};
}

Advice holderAdvice(const std::string& node, const std::vector<NodeHolder>& holders) {
    if (node.empty()) {
        // No node to look for holders by (Windows).
        return {"another program holds the instrument",
                "close the other program that uses the instrument, then try again"};
    }
    if (holders.empty()) {
        return {
            "another program holds " + node + "; it could not be found (it may be another user's)",
            "close the other program that uses the instrument (as root, fuser -v " + node +
                " names it), then try again"};
    }
    std::string list;
    for (const NodeHolder& holder : holders) {
        if (!list.empty()) list += ", ";
        list += holder.name + " (pid " + std::to_string(holder.pid) + ")";
    }
    return {node + " is held by " + list, "close " + list + ", then try again"};
}

}  // namespace qvctl
