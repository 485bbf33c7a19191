// Reading and changing the instrument's IPv4 settings and reading its MAC address.
#include "connector/connector_instance.h"
#include "qvconnector.h"

extern "C" {

QvBool qvconnector_ipReader(ConnectorInstance*, uint32_t*) { return false; }
QvBool qvconnector_maskReader(ConnectorInstance*, uint32_t*) { return false; }
QvBool qvconnector_gatewayReader(ConnectorInstance*, uint32_t*) { return false; }
QvBool qvconnector_MACAddrReader(ConnectorInstance*, uint64_t*) { return false; }
QvBool qvconnector_ipChanger(ConnectorInstance*, uint32_t) { return false; }
QvBool qvconnector_maskChanger(ConnectorInstance*, uint32_t) { return false; }
QvBool qvconnector_gatewayChanger(ConnectorInstance*, uint32_t) { return false; }

}  // extern "C"
