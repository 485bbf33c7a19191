// qvctl usb list: the instrument type at each USB position.
//
// The public interface reports types only, so the list shows positions and types; the device
// instance identifiers that the types were matched from stay inside the library.
#include <cstdio>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"
#include "qvconnector.h"

namespace qvctl {

int runUsb(const Words& words) {
    const CliArgs args(words, {}, {"json"});
    if (args.positional().empty() || args.positional()[0] != "list") {
        throw UsageError{"usage: qvctl usb list [--json]"};
    }
    args.expectPositional(1, "usb list [--json]");
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots)) throw OperationError{"the USB devices cannot be listed"};
    if (args.flag("json")) {
        std::printf("[");
        const char* separator = "";
        for (int position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
            if (slots[position] == 0) continue;
            std::printf("%s{\"position\": %d, \"type\": %d}", separator, position, slots[position]);
            separator = ", ";
        }
        std::printf("]\n");
        return 0;
    }
    bool any = false;
    for (int position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
        if (slots[position] == 0) continue;
        if (!any) std::printf("%-10s %s\n", "POSITION", "TYPE");
        any = true;
        std::printf("%-10d %d\n", position, slots[position]);
    }
    if (!any) std::printf("no USB instruments found\n");
    return 0;
}

}  // namespace qvctl
