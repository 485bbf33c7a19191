// What the command line tells qvctl serve's front: its web config (TLS and login), limits,
// lifecycle endpoints, log, and whether it only checks a config.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exporter_log.h"

namespace qvctl {

struct ServeFrontSettings {
    std::string webConfigFile;  // "" for plain HTTP without a login
    bool enableLifecycle = false;
    unsigned maxConnections = 1024;
    unsigned maxConnectionsPerAddress = 0;
    double requestTimeoutSeconds = 10;
    unsigned idleTimeoutSeconds = 15;
    std::vector<std::string> allowedHosts;
    LogLevel logLevel = LogLevel::Info;
    LogFormat logFormat = LogFormat::Logfmt;
    std::string checkConfig;  // --check-config FILE: check it and end
};

}  // namespace qvctl
