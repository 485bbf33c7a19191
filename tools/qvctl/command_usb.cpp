// qvctl usb list: the instrument type at each USB position.
//
// The public interface reports types only, so the list shows positions and types; the device
// instance identifiers that the types were matched from stay inside the library.
#include <cstdio>

#include "commands.h"
#include "json_output.h"
#include "output.h"

namespace qvctl {

int runUsbList(const CommandLine& line, RunContext&) {
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots))
        throw OperationError{plainFailure("the USB devices cannot be listed", "usb")};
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
        if (!any) std::fprintf(out(), "%-10s %s\n", "POSITION", "TYPE");
        any = true;
        std::fprintf(out(), "%-10d %d\n", position, slots[position]);
    }
    if (!any) std::fprintf(out(), "no USB instruments found\n");
    return kExitOk;
}

}  // namespace qvctl
