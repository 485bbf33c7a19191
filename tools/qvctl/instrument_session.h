// One opened instrument for the length of a qvctl command.
#pragma once

#include <string>

#include "qvconnector.h"

namespace qvctl {

// Thrown when the instrument operation fails; main prints the message and exits with code 1.
struct OperationError {
    std::string message;
};

class InstrumentSession {
  public:
    // Creates an instance for the target and opens it; throws OperationError when nothing answers.
    explicit InstrumentSession(const std::string& target);
    ~InstrumentSession();
    InstrumentSession(const InstrumentSession&) = delete;
    InstrumentSession& operator=(const InstrumentSession&) = delete;

    ConnectorInstance* get() const { return instance_; }
    const std::string& target() const { return target_; }
    bool isEthernet() const { return ethernet_; }

    // Throws OperationError("<what> failed on <target>") when ok is false.
    void check(bool ok, const std::string& what) const;

  private:
    std::string target_;
    ConnectorInstance* instance_ = nullptr;
    bool open_ = false;
    bool ethernet_ = true;
};

}  // namespace qvctl
