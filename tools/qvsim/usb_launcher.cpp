/*
 * Finds the helper executable, checks that it and the umockdev library are there, and replaces the
 * process with it through execv. The checks come first so that a missing piece gets a message of
 * its own; once execv succeeds, nothing here runs again.
 */
#include "usb_launcher.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef QVSIM_USB_HELPER
#define QVSIM_USB_HELPER "/usr/libexec/qvconnector/qvsim-usb"
#endif

namespace qvsim {
namespace {

constexpr int kExitCannotStart = 125;
constexpr char kUmockdevLibrary[] = "libumockdev.so.0";

// qvsim-usb beside this program (a build tree), else where it is installed.
std::string helperPath() {
    char self[4096];
    // readlink writes no terminator, hence the byte kept back for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        std::string beside(self);
        // Keeps the directory with its slash: "/build/bin/qvsim" becomes "/build/bin/qvsim-usb".
        beside = beside.substr(0, beside.rfind('/') + 1) + "qvsim-usb";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return QVSIM_USB_HELPER;
}

}  // namespace

bool isUsbCommand(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "usb") == 0; }

int runUsbHelper(int argc, char** argv) {
    const std::string helper = helperPath();
    if (access(helper.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "qvsim: qvsim usb needs its helper %s, which is not installed\n",
                     helper.c_str());
        return kExitCannotStart;
    }
    // Without umockdev the helper could not even start; say what is missing instead.
    void* umockdev = dlopen(kUmockdevLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (umockdev == nullptr) {
        std::fprintf(stderr,
                     "qvsim: qvsim usb needs umockdev, which is not installed (on Debian and "
                     "Ubuntu: apt install umockdev)\n");
        return kExitCannotStart;
    }
    // The load was only a test; the helper loads its own copy after execv.
    dlclose(umockdev);
    std::vector<char*> arguments{const_cast<char*>("qvsim usb")};
    // Starts at 2 because "usb" is dropped and argv[0] replaced.
    for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
    // execv finds the end of the list by this null.
    arguments.push_back(nullptr);
    execv(helper.c_str(), arguments.data());
    std::fprintf(stderr, "qvsim: cannot run %s: %s\n", helper.c_str(), std::strerror(errno));
    return kExitCannotStart;
}

}  // namespace qvsim
