#include "connector/export_call.h"

namespace qv {

void traceFailure(int instance, const char* call, const CallCause& cause) {
    if (!trace::on()) return;
    // A failure whose layer noted nothing would be a fault of the library; the line still says
    // that the call failed.
    trace::Line(instance, "fail")
        .text("call", call)
        .text("kind", failKindName(cause.known() ? cause.kind() : FailKind::Unsupported))
        .text("reason", cause.known() ? cause.reason() : "cause not recorded");
}

}  // namespace qv
