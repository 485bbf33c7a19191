#include "instrument_session.h"

namespace qvctl {

InstrumentSession::InstrumentSession(const std::string& target) : target_(target) {
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    instance_ = qvconnector_createInstance(&config);
    if (instance_ == nullptr) throw OperationError{"out of memory"};
    open_ = qvconnector_openConnection(instance_, target.c_str()) != 0;
    if (!open_) {
        qvconnector_destroyInstance(instance_);
        instance_ = nullptr;
        throw OperationError{"no instrument answered at " + target +
                             " (tried TCP 6653, then TCP 7)"};
    }
}

InstrumentSession::~InstrumentSession() {
    if (open_) qvconnector_closeConnection(instance_);
    qvconnector_destroyInstance(instance_);
}

void InstrumentSession::check(bool ok, const std::string& what) const {
    if (!ok) throw OperationError{what + " failed on " + target_};
}

}  // namespace qvctl
