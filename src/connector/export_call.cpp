#include "connector/export_call.h"

#include "platform/clock.h"

namespace qv {

std::int64_t callBegan() { return trace::reasonsOn() ? platform::monotonicMillis() : 0; }

void traceFailure(int instance, const char* call, const CallCause& cause, std::int64_t began) {
    if (!trace::reasonsOn()) return;
    char reason[CallCause::kReasonCapacity + 64];
    cause.describe(platform::monotonicMillis() - began, reason, sizeof reason);
    // A failure whose layer noted nothing would be a fault of the library; the line still says
    // that the call failed.
    trace::Line(instance, "fail", trace::Reach::WireAndReasons)
        .text("call", call)
        .text("kind", failKindName(cause.known() ? cause.kind() : FailKind::Unsupported))
        .text("reason", cause.known() ? reason : "cause not recorded");
}

}  // namespace qv
