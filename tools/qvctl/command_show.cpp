// qvctl show ADDRESS [--json]: the instrument's network settings and identity.
#include <cinttypes>
#include <cstdio>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace qvctl {
namespace {

struct InstrumentState {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint64_t mac = 0;
    std::uint16_t boardId = 0;
    std::uint16_t firmware = 0;
    std::uint32_t compatibleIp = 0;
};

InstrumentState readState(const InstrumentSession& session) {
    ConnectorInstance* instance = session.get();
    InstrumentState state;
    session.check(qvconnector_ipReader(instance, &state.ip) != 0, "reading the address");
    session.check(qvconnector_maskReader(instance, &state.mask) != 0, "reading the netmask");
    session.check(qvconnector_gatewayReader(instance, &state.gateway) != 0, "reading the gateway");
    session.check(qvconnector_MACAddrReader(instance, &state.mac) != 0, "reading the MAC address");
    session.check(qvconnector_boardIdReader(instance, &state.boardId) != 0, "reading the board id");
    session.check(qvconnector_boardFwRev(instance, &state.firmware) != 0,
                  "reading the firmware revision");
    if (session.isEthernet()) {
        session.check(qvconnector_compatibleModeIpReader(instance, &state.compatibleIp) != 0,
                      "reading the compatible-mode address");
    }
    return state;
}

}  // namespace

int runShow(const Words& words) {
    const CliArgs args(words, {}, {"json"});
    args.expectPositional(1, "show ADDRESS [--json]");
    const InstrumentSession session(args.positional()[0]);
    const InstrumentState state = readState(session);

    const std::string ip = formatDotted(state.ip);
    const std::string mask = formatDotted(state.mask);
    const std::string gateway = formatDotted(state.gateway);
    const std::string mac = formatMac(state.mac);
    const std::string compatible = formatCompatibleDotted(state.compatibleIp);
    if (args.flag("json")) {
        std::printf(
            "{\"address\": \"%s\", \"netmask\": \"%s\", \"gateway\": \"%s\", \"mac\": \"%s\", "
            "\"boardId\": %u, \"firmwareRevision\": %u",
            ip.c_str(), mask.c_str(), gateway.c_str(), mac.c_str(), state.boardId, state.firmware);
        if (session.isEthernet()) {
            std::printf(", \"compatibleModeAddress\": \"%s\"", compatible.c_str());
        }
        std::printf("}\n");
        return 0;
    }
    std::printf("address            %s\n", ip.c_str());
    std::printf("netmask            %s\n", mask.c_str());
    std::printf("gateway            %s\n", gateway.c_str());
    std::printf("mac                %s\n", mac.c_str());
    std::printf("board id           %u\n", state.boardId);
    std::printf("firmware revision  %u (%s)\n", state.firmware,
                formatHex16(state.firmware).c_str());
    if (session.isEthernet()) std::printf("compatible-mode    %s\n", compatible.c_str());
    return 0;
}

}  // namespace qvctl
