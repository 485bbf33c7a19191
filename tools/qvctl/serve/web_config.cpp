/*
 * Turns the YAML web config into the TLS credentials and login that the front serves with. libyaml
 * first parses the text into a node tree, which is then walked mapping by mapping into a plain
 * WebConfig; only after that are the certificate and key loaded. Errors found during the walk are
 * thrown from any depth and caught in parseWebConfig, so callers see just an empty result and a
 * reason. The result is built afresh on each call, so a failed load leaves earlier settings alone.
 */
#include "web_config.h"

#include <yaml.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace qvctl {

// Feeds the error messages through supportedKeys, which stops at the nullptr, so that must stay
// last. The names actually accepted are compared in configFrom: a new key needs an entry here and
// a branch there.
const char* const kWebConfigKeys[] = {"tls_server_config.cert_file", "tls_server_config.key_file",
                                      "basic_auth_users", nullptr};

namespace {

// A web config error, thrown while the document is walked and caught at the top.
struct WebConfigError {
    std::string text;
};

// Marked noreturn because callers go on to use a node right after a failed check would have
// thrown. An empty place, as for the top level, drops the "where: " prefix.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw WebConfigError{where.empty() ? what : where + ": " + what};
}

std::string supportedKeys() {
    std::string text;
    for (const char* const* key = kWebConfigKeys; *key != nullptr; ++key) {
        text += (text.empty() ? "" : ", ") + std::string(*key);
    }
    return text;
}

// The parsed document, freed whatever happens.
class YamlDocument {
  public:
    explicit YamlDocument(const std::string& text) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        // The parser reads from the caller's buffer without copying it. That is enough here, since
        // the load below finishes within the constructor and the document keeps its own copies.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        loaded_ = yaml_parser_load(&parser, &document_) != 0;
        if (!loaded_) {
            std::ostringstream why;
            // libyaml counts lines from 0, hence the + 1. The problem text must be read before
            // yaml_parser_delete clears the parser.
            why << "not valid YAML (line " << parser.problem_mark.line + 1 << ": "
                << (parser.problem != nullptr ? parser.problem : "unreadable") << ")";
            error_ = why.str();
        }
        yaml_parser_delete(&parser);
    }
    ~YamlDocument() {
        // Only a successful load leaves a document to free.
        if (loaded_) yaml_document_delete(&document_);
    }
    // A copy would share libyaml's allocations and free them twice.
    YamlDocument(const YamlDocument&) = delete;
    YamlDocument& operator=(const YamlDocument&) = delete;

    const std::string& error() const { return error_; }
    yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&document_) : nullptr; }
    yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

  private:
    yaml_document_t document_{};
    bool loaded_ = false;
    std::string error_;
};

// libyaml leaves scalars untyped, so an unquoted 42 is accepted as the string "42"; mappings and
// sequences are refused.
std::string scalarAt(yaml_node_t* node, const std::string& where) {
    if (node == nullptr || node->type != YAML_SCALAR_NODE) fail(where, "must be a string");
    return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                       node->data.scalar.length);
}

// An empty value ("key:" with nothing after it) stands for an empty mapping, as YAML readers
// of the exporters' format take it.
bool isEmptyScalar(yaml_node_t* node) {
    return node != nullptr && node->type == YAML_SCALAR_NODE && node->data.scalar.length == 0;
}

// Calls visit for the pairs in file order, and a repeated key is visited each time it occurs. An
// empty value yields no calls, so a caller that needs certain keys has to check for them
// afterwards.
template <typename Visit>
void eachPair(YamlDocument& document, yaml_node_t* node, const std::string& where, Visit visit) {
    if (isEmptyScalar(node)) return;
    if (node == nullptr || node->type != YAML_MAPPING_NODE) fail(where, "must be a mapping");
    // top marks the end of the pairs in use, while libyaml's end marks the allocated space. Pairs
    // hold node numbers, not pointers, which is why the document is needed to look them up.
    for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
        const std::string key = scalarAt(document.node(pair->key), where + " key");
        visit(key, document.node(pair->value));
    }
}

// With folder "/etc/qv", "server.crt" becomes "/etc/qv/server.crt" and "/tls/server.crt" is
// unchanged. An empty path stays empty so that the check for missing files in configFrom still
// sees it.
std::string inFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || path[0] == '/' || folder.empty()) return path;
    return folder + "/" + path;
}

WebConfig configFrom(YamlDocument& document, const std::string& folder) {
    WebConfig config;
    yaml_node_t* root = document.root();
    if (root == nullptr) return config;  // an empty file: no TLS, no login
    eachPair(document, root, "", [&](const std::string& key, yaml_node_t* value) {
        if (key == "tls_server_config") {
            eachPair(document, value, key, [&](const std::string& name, yaml_node_t* item) {
                const std::string where = key + "." + name;
                if (name == "cert_file") {
                    config.certFile = inFolder(scalarAt(item, where), folder);
                } else if (name == "key_file") {
                    config.keyFile = inFolder(scalarAt(item, where), folder);
                } else {
                    fail(where, "is not supported (supported keys: " + supportedKeys() + ")");
                }
            });
            // Checked after the whole mapping, since the two keys may come in either order. It
            // also refuses a tls_server_config with nothing under it, and a file name given as an
            // empty string.
            if (config.certFile.empty() || config.keyFile.empty()) {
                fail(key, "needs both cert_file and key_file");
            }
        } else if (key == "basic_auth_users") {
            eachPair(document, value, key, [&](const std::string& user, yaml_node_t* item) {
                const std::string where = key + "." + user;
                const std::string hash = scalarAt(item, where);
                // Basic authentication sends "user:password" and splits it at the first colon, so
                // a name containing one could never match.
                if (user.empty() || user.find(':') != std::string::npos) {
                    fail(where, "a user name must be non-empty and hold no ':'");
                }
                if (!isBcryptHash(hash)) fail(where, "must be a bcrypt hash ($2b$...)");
                // Assignment means that the last hash wins when a user is listed twice.
                config.users[user] = hash;
            });
        } else {
            fail(key, "is not supported (supported keys: " + supportedKeys() + ")");
        }
    });
    return config;
}

// "/etc/qv/web.yml" gives "/etc/qv", a bare "web.yml" gives ".", and "/web.yml" gives "/", where
// cutting at the slash would have left an empty string.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<WebConfig> parseWebConfig(const std::string& text, const std::string& folder,
                                        std::string* why) {
    YamlDocument document(text);
    if (!document.error().empty()) {
        *why = document.error();
        return std::nullopt;
    }
    // The document lives outside the try block, so its nodes remain valid during the walk and are
    // freed on either way out.
    try {
        return configFrom(document, folder);
    } catch (const WebConfigError& error) {
        *why = error.text;
    }
    return std::nullopt;
}

std::shared_ptr<const WebSecurity> loadWebSecurity(const std::string& path, std::string* why) {
    auto security = std::make_shared<WebSecurity>();
    if (path.empty()) return security;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *why = path + ": cannot be read";
        return nullptr;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const auto config = parseWebConfig(text.str(), folderOf(path), why);
    // Each level puts its own file in front of the reason below it, so a TLS failure can read
    // "web.yml: server.crt: cannot be read".
    if (!config) {
        *why = path + ": " + *why;
        return nullptr;
    }
    if (config->tls()) {
        security->tls = TlsCredentials::load(config->certFile, config->keyFile, why);
        if (!security->tls) {
            *why = path + ": " + *why;
            return nullptr;
        }
    }
    // auth stays null unless at least one user was read, so a bare "basic_auth_users:" sets up no
    // login.
    if (!config->users.empty()) security->auth = std::make_shared<BasicAuth>(config->users);
    return security;
}

}  // namespace qvctl
