// What qvctl doctor finds out about a USB instrument the library could not open: who may open
// its device node, and which processes hold it. Gathering the facts is the platform's
// (usb_access_linux.cpp, usb_access_windows.cpp); turning them into advice is written once here.
#pragma once

#include <string>
#include <vector>

namespace qvctl {

// The group the udev rule grants the instruments' nodes to, and the rule's file name.
constexpr char kUsbGroup[] = "plugdev";
constexpr char kUdevRuleName[] = "70-qvconnector.rules";

struct UsbNodeFacts {
    bool known = false;  // the node could be looked at (false on Windows, and for no node)
    std::string node;    // "/dev/bus/usb/001/004"
    std::string mode;    // "crw-rw----"
    std::string group;   // the node's group, by name where it has one
    std::string user;    // the user running qvctl
    // The rule where udev reads it, or empty; and one where udev does not read it (an install
    // from source into /usr/local), or empty.
    std::string rulePath;
    std::string unreadRulePath;
    bool groupExists = false;    // kUsbGroup is in the group database
    bool inGroupNow = false;     // this session has kUsbGroup
    bool inGroupListed = false;  // the group database lists the user in kUsbGroup
    bool overSsh = false;        // the session came in over SSH, where uaccess gives nothing
};

struct NodeHolder {
    long pid = 0;
    std::string name;  // the program's name, as the process table gives it
};

// The facts of `node`, for the user running this process.
UsbNodeFacts usbNodeFacts(const std::string& node);

// The other processes that have `node` open, where they can be seen (a process of another user
// often cannot).
std::vector<NodeHolder> nodeHolders(const std::string& node);

struct Advice {
    std::string detail;  // what was found, for the check's line
    std::string next;    // the fix
};

// Why access is denied and how to fix it: the rule not installed, or installed where udev does
// not read it; installed but not applied to the node yet; the group not in this session yet (a
// new login is needed) or not granted; uaccess not applying over SSH.
Advice accessAdvice(const UsbNodeFacts& facts);

// Who holds the node, and what to do.
Advice holderAdvice(const std::string& node, const std::vector<NodeHolder>& holders);

}  // namespace qvctl
