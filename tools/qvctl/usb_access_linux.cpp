// The facts of a USB device node on Linux: its rights, the udev rule, the user's groups, and the
// processes that have it open (found through /proc, as fuser finds them).
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "usb_access.h"

namespace qvctl {
namespace {

// Where udev reads rules, and where an install from source under /usr/local puts the rule,
// which udev does not read.
constexpr const char* kRuleDirectories[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                            "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
constexpr const char* kUnreadRuleDirectories[] = {"/usr/local/lib/udev/rules.d"};

std::string modeText(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
    const char* letters = "rwx";
    for (int shift = 6; shift >= 0; shift -= 3) {
        for (int bit = 0; bit < 3; ++bit) {
            text += (mode >> (shift + 2 - bit)) & 1 ? letters[bit] : '-';
        }
    }
    return text;
}

std::string firstExisting(const char* const* directories, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = std::string(directories[i]) + "/" + kUdevRuleName;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return "";
}

bool sessionHasGroup(gid_t group) {
    if (getegid() == group) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

}  // namespace

UsbNodeFacts usbNodeFacts(const std::string& node) {
    UsbNodeFacts facts;
    facts.node = node;
    const passwd* user = getpwuid(geteuid());
    facts.user = user != nullptr ? user->pw_name : std::to_string(geteuid());
    const gid_t primary = user != nullptr ? user->pw_gid : getegid();
    struct stat status {};
    if (node.empty() || stat(node.c_str(), &status) != 0) return facts;
    facts.known = true;
    facts.mode = modeText(status.st_mode);
    const group* owner = getgrgid(status.st_gid);
    facts.group = owner != nullptr ? owner->gr_name : std::to_string(status.st_gid);
    facts.rulePath = firstExisting(kRuleDirectories, std::size(kRuleDirectories));
    facts.unreadRulePath = firstExisting(kUnreadRuleDirectories, std::size(kUnreadRuleDirectories));
    if (const group* granted = getgrnam(kUsbGroup)) {
        facts.groupExists = true;
        facts.inGroupNow = sessionHasGroup(granted->gr_gid);
        facts.inGroupListed = primary == granted->gr_gid;
        for (char** member = granted->gr_mem; member != nullptr && *member != nullptr; ++member) {
            facts.inGroupListed = facts.inGroupListed || facts.user == *member;
        }
    }
    facts.overSsh = std::getenv("SSH_CONNECTION") != nullptr || std::getenv("SSH_TTY") != nullptr;
    return facts;
}

std::vector<NodeHolder> nodeHolders(const std::string& node) {
    std::vector<NodeHolder> holders;
    struct stat wanted {};
    if (node.empty() || stat(node.c_str(), &wanted) != 0) return holders;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return holders;
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == self) continue;
        const std::string fdDirectory = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* descriptors = opendir(fdDirectory.c_str());
        if (descriptors == nullptr) continue;  // another user's, or gone meanwhile
        bool holds = false;
        while (const dirent* fd = readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            struct stat open {};
            const std::string path = fdDirectory + "/" + fd->d_name;
            if (stat(path.c_str(), &open) == 0 && open.st_dev == wanted.st_dev &&
                open.st_ino == wanted.st_ino) {
                holds = true;
                break;
            }
        }
        closedir(descriptors);
        if (!holds) continue;
        std::string name;
        std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
        std::getline(comm, name);
        holders.push_back({pid, name.empty() ? "?" : name});
    }
    closedir(processes);
    std::sort(holders.begin(), holders.end(),
              [](const NodeHolder& a, const NodeHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace qvctl
