// Listing the instruments attached by USB.
#include "qvconnector.h"

extern "C" {

QvBool qvconnector_getQVDevices(int32_t*) { return false; }

}  // extern "C"
