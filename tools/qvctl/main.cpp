// qvctl: command-line access to instruments through the qvconnector library.
// Exit codes: 0 success, 1 the instrument operation failed, 2 bad usage.
#include <cstdio>
#include <cstring>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace {

const char kUsage[] =
    "usage: qvctl COMMAND ...\n"
    "  show ADDRESS [--json]                      address, netmask, gateway, MAC, board id,\n"
    "                                             firmware revision, compatible-mode address\n"
    "  set ADDRESS [--ip A] [--mask M] [--gateway G] [--compat-ip A]\n"
    "                                             change network settings (dotted IPv4 text)\n"
    "  reg read ADDRESS REG [--page P] [--json]   read one register\n"
    "  reg write ADDRESS REG VALUE [--page P]     write one register\n"
    "  bootloader ADDRESS REG VALUE [--page P] [--flag F]\n"
    "                                             pass a value to the boot loader\n"
    "  usb list [--json]                          USB positions and instrument types\n"
    "ADDRESS is the instrument's dotted IPv4 address, or usb:N for the instrument at USB\n"
    "position N (its type as usb list reports it) or usb:N:TYPE to give the type.\n"
    "Numbers are decimal or 0x hex.\n";

int dispatch(const std::string& command, const qvctl::Words& rest) {
    if (command == "show") return qvctl::runShow(rest);
    if (command == "set") return qvctl::runSet(rest);
    if (command == "reg") return qvctl::runRegister(rest);
    if (command == "bootloader") return qvctl::runBootLoader(rest);
    if (command == "usb") return qvctl::runUsb(rest);
    throw qvctl::UsageError{"unknown command '" + command + "' (try qvctl --help)"};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    try {
        return dispatch(argv[1], qvctl::Words(argv + 2, argv + argc));
    } catch (const qvctl::UsageError& error) {
        std::fprintf(stderr, "qvctl: %s\n", error.message.c_str());
        return 2;
    } catch (const qvctl::OperationError& error) {
        std::fprintf(stderr, "qvctl: %s\n", error.message.c_str());
        return 1;
    }
}
