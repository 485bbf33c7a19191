// A connector instance that the test owns: destroyed when the handle goes out of scope.
#pragma once

#include <cstdint>
#include <memory>

#include "qvconnector.h"

namespace qvtest {

struct InstanceDeleter {
    void operator()(ConnectorInstance* instance) const { qvconnector_destroyInstance(instance); }
};
using Instance = std::unique_ptr<ConnectorInstance, InstanceDeleter>;

// An instance for the USB instrument of `type` at `position` (type 5 at 0 is the emulated bus's
// default instrument).
inline Instance makeUsb(std::int32_t type = 5, std::int32_t position = 0) {
    const ConnectorConfig config{QVCONNECTOR_USB, type, position};
    return Instance(qvconnector_createInstance(&config));
}

}  // namespace qvtest
