// qvctl usb list: the instrument type at each USB position.
//
// The public interface reports types only, so the list shows positions and types; the device
// instance identifiers that the types were matched from stay inside the library.
#include <cstdio>

#include "commands.h"
#include "json_output.h"

namespace qvctl {

int runUsbList(const CommandLine& line, RunContext&) {
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots)) throw OperationError{"the USB devices cannot be listed"};
    if (line.json) {
        Json list = Json::array();
        for (int position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
            if (slots[position] != 0)
                list.push_back({{"position", position}, {"type", slots[position]}});
        }
        printJson(list);
        return kExitOk;
    }
    bool any = false;
    for (int position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
        if (slots[position] == 0) continue;
        if (!any) std::printf("%-10s %s\n", "POSITION", "TYPE");
        any = true;
        std::printf("%-10d %d\n", position, slots[position]);
    }
    if (!any) std::printf("no USB instruments found\n");
    return kExitOk;
}

}  // namespace qvctl
