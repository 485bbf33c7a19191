// The web config file (--web.config.file), in the YAML layout that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt      # relative to the file's own folder
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2b$10$...     # bcrypt hash
//
// Only these keys are known; any other key is refused at load, so that a setting never seems to
// hold while it is ignored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "basic_auth.h"
#include "tls_credentials.h"

namespace qvctl {

struct WebConfig {
    std::string certFile;  // both "" without TLS
    std::string keyFile;
    std::map<std::string, std::string> users;  // name: bcrypt hash; empty without a login
    bool tls() const { return !certFile.empty(); }
};

// The keys a web config may hold, as docs/monitoring.md lists them.
extern const char* const kWebConfigKeys[];

// Parses the text of a web config; paths are taken relative to `folder`. nullopt with *why.
std::optional<WebConfig> parseWebConfig(const std::string& text, const std::string& folder,
                                        std::string* why);

// What the front serves with: credentials loaded from the files, the login's users.
struct WebSecurity {
    std::shared_ptr<TlsCredentials> tls;  // nullptr: plain HTTP
    std::shared_ptr<BasicAuth> auth;      // nullptr: no login
};

// Reads the file, then the certificate and key it names: nullptr with *why when any part
// cannot be used. "" for no file: plain HTTP without a login.
std::shared_ptr<const WebSecurity> loadWebSecurity(const std::string& path, std::string* why);

}  // namespace qvctl
