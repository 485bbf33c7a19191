// The instrument's address in compatible mode, one octet at a time.
#include "connector/connector_instance.h"
#include "qvconnector.h"

extern "C" {

QvBool qvconnector_compatibleModeIpReader(ConnectorInstance*, uint32_t*) { return false; }
QvBool qvconnector_compatibleModeIpChanger(ConnectorInstance*, uint32_t) { return false; }

}  // extern "C"
