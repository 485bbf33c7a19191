// One call at a time per instance. Instances are not shared between threads; a caller that does
// so anyway gets false at once from the second call rather than a mixed-up exchange reported as
// success. One atomic flag, no lock and no wait: every call keeps its own stated time bound.
#pragma once

#include <atomic>

#include "connector/connector_instance.h"
#include "diagnostics/trace.h"

namespace qv {

class InstanceUse {
  public:
    // `call` names the export for the trace line written when the instance is already in use.
    InstanceUse(ConnectorInstance* instance, const char* call)
        : instance_(instance),
          held_(instance != nullptr && !instance->inUse.exchange(true, std::memory_order_acquire)) {
        if (instance != nullptr && !held_ && trace::on()) {
            trace::Line(instance->traceInstance, "busy").text("call", call);
        }
    }
    ~InstanceUse() {
        if (held_) instance_->inUse.store(false, std::memory_order_release);
    }
    InstanceUse(const InstanceUse&) = delete;
    InstanceUse& operator=(const InstanceUse&) = delete;

    // False for a null instance, or one another thread is inside.
    explicit operator bool() const { return held_; }

  private:
    ConnectorInstance* instance_;
    bool held_;
};

}  // namespace qv
