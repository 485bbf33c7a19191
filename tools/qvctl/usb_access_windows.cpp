// Windows gives a USB instrument no device node whose rights or holders qvctl could look at:
// the advice stays general.
#include "usb_access.h"

namespace qvctl {

UsbNodeFacts usbNodeFacts(const std::string& node) {
    UsbNodeFacts facts;
    facts.node = node;
    return facts;
}

std::vector<NodeHolder> nodeHolders(const std::string&) { return {}; }

}  // namespace qvctl
