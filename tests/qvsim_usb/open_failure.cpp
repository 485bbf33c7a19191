// A C++ program on qvconnector.hpp: opens the USB instrument of type 5 at position 0 and
// prints, as one JSON object, the kind and reason of the failure it meets, or {"opened": true}.
//
//     open_failure
#include <cstdio>

#include "qvconnector.hpp"

int main() {
    try {
        qvconnector::Instrument instrument = qvconnector::Instrument::usb(0, 5);
        std::printf("{\"opened\": true}\n");
    } catch (const qvconnector::Error& error) {
        // Reasons hold no quote or backslash.
        std::printf("{\"kind\": \"%s\", \"reason\": \"%s\"}\n", error.kind().c_str(),
                    error.reason().c_str());
    }
    return 0;
}
