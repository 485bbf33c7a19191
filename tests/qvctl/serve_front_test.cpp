// qvctl serve's front, called directly: log lines stay one line whatever a value holds, the web
// config takes its listed keys and refuses every other, a loopback listener knows its own host
// names, and a login is checked against bcrypt hashes.
#include <crypt.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "basic_auth.h"
#include "exporter_log.h"
#include "http_front.h"
#include "web_config.h"

namespace qvctl {
namespace {

// One value with everything that could break a log line: quotes, a backslash, a newline followed
// by what looks like fields of its own, control bytes, a stray 0xFF that is not UTF-8, and a valid
// two-byte UTF-8 character that has to survive.
const std::string kHostile = "a \"b\" \\c\nlevel=error msg=x\r\t\x01\x7f \xff\xc3\xa9";

TEST(ServeLog, LogfmtKeepsEveryValueOnOneLineAndInItsField) {
    // The key is hostile too: the space and '=' in "bad key=" would split the field, so they are
    // dropped and it comes out as badkey. A plain value such as 0 stays unquoted.
    const std::string line = formatLogLine(LogFormat::Logfmt, "T", LogLevel::Info, "probe failed",
                                           {{"target", kHostile}, {"up", "0"}, {"bad key=", "v"}});
    EXPECT_EQ(line,
              "ts=T level=info msg=\"probe failed\" target=\"a \\\"b\\\" \\\\c\\nlevel=error "
              "msg=x\\r\\t\\x01\\x7f \\xff\xc3\xa9\" up=0 badkey=v");
    // An empty message or value is still written, as a pair of quotes, so the key never stands
    // without a value.
    EXPECT_EQ(formatLogLine(LogFormat::Logfmt, "T", LogLevel::Debug, "", {{"empty", ""}}),
              "ts=T level=debug msg=\"\" empty=\"\"");
}

TEST(ServeLog, JsonIsValidAndGivesTheValueBack) {
    const std::string line = formatLogLine(LogFormat::Json, "T", LogLevel::Warn, "m",
                                           {{"target", kHostile}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["level"], "warn");
    // The stray byte becomes U+FFFD; everything else comes back as it was.
    std::string expected = kHostile;
    // Works on the first 0xFF, which occurs once in kHostile; one byte grows to the three of
    // U+FFFD.
    expected.replace(expected.find('\xff'), 1, "\xef\xbf\xbd");
    EXPECT_EQ(parsed["target"], expected);
}

TEST(ServeWebConfig, TakesItsKeysAndRefusesEveryOther) {
    // Only the form of the hash counts in this test; no password is checked against it.
    const std::string hash = "$2b$04$WP9BQWZZQcNsjrRlcpwhtOip7AojVGkPZssI1fGttoXbLWSz82G02";
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;  // "" when the config is taken
    };
    // The order matters: the checks after the loop parse cases[1] again, so "tls and users" has to
    // stay second.
    const Case cases[] = {
        {"empty", "", ""},
        {"tls and users",
         "tls_server_config:\n  cert_file: a.crt\n  key_file: /k/a.key\nbasic_auth_users:\n  "
         "prom: " + hash + "\n",
         ""},
        {"unknown top key", "http_server_config:\n  http2: false\n",
         "http_server_config: is not supported (supported keys: tls_server_config.cert_file, "
         "tls_server_config.key_file, basic_auth_users)"},
        {"unknown tls key",
         "tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n",
         "tls_server_config.min_version: is not supported"},
        {"cert alone", "tls_server_config:\n  cert_file: a\n",
         "tls_server_config: needs both cert_file and key_file"},
        {"plain password", "basic_auth_users:\n  prom: secret\n",
         "basic_auth_users.prom: must be a bcrypt hash"},
        {"not a mapping", "- a\n- b\n", "must be a mapping"},
        {"not YAML", "a: [b\n", "not valid YAML"},
    };
    for (const Case& test : cases) {
        // Fresh for each case, so a message left by an earlier refusal cannot satisfy a later one.
        std::string why;
        const auto config = parseWebConfig(test.text, "/etc/qv", &why);
        if (test.refusal.empty()) {
            EXPECT_TRUE(config) << test.name << ": " << why;
        } else {
            EXPECT_FALSE(config) << test.name;
            EXPECT_NE(why.find(test.refusal), std::string::npos) << test.name << ": " << why;
        }
    }
    std::string why;
    const auto config = parseWebConfig(cases[1].text, "/etc/qv", &why);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->certFile, "/etc/qv/a.crt");  // relative to the file's folder
    EXPECT_EQ(config->keyFile, "/k/a.key");
    EXPECT_EQ(config->users.at("prom"), hash);
}

TEST(ServeFront, ALoopbackListenerKnowsItsOwnHostNames) {
    const ListenAddress listen{"127.0.0.1", 9815, "127.0.0.1:9815"};
    const std::vector<std::string> allowed = {"Tunnel.example"};
    // The port plays no part, as tunnel.example:443 passes on a listener at 9815, and neither does
    // letter case. Any 127.x.x.x address tried counts as loopback, but a name that merely begins
    // like one does not, nor does a malformed host.
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},         {"LOCALHOST:9815", true},   {"127.0.0.1:9815", true},
        {"127.9.8.7", true},         {"[::1]:9815", true},       {"tunnel.example:443", true},
        {"attacker.example", false}, {"127.0.0.1.nip.io", false}, {"localhost.attacker", false},
        {"[::1]x", false},           {"a:b:c", false},           {"[::2]", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(hostAllowed(test.first, listen, allowed), test.second) << test.first;
    }
}

// Builds the value of an Authorization header, base64 encoding three bytes into four digits at a
// time. "no colon" has 8 bytes: two full groups, then "on", which gives three digits and one '='.
std::string basic(const std::string& userAndPassword) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < userAndPassword.size(); i += 3) {
        // The cast keeps a byte above 0x7F from being sign-extended over the other bits of the
        // group.
        unsigned value = static_cast<unsigned char>(userAndPassword[i]) << 16;
        if (i + 1 < userAndPassword.size()) {
            value |= static_cast<unsigned char>(userAndPassword[i + 1]) << 8;
        }
        if (i + 2 < userAndPassword.size()) value |= static_cast<unsigned char>(userAndPassword[i + 2]);
        out += kDigits[(value >> 18) & 63];
        out += kDigits[(value >> 12) & 63];
        out += i + 1 < userAndPassword.size() ? kDigits[(value >> 6) & 63] : '=';
        out += i + 2 < userAndPassword.size() ? kDigits[value & 63] : '=';
    }
    return "Basic " + out;
}

TEST(ServeBasicAuth, ChecksTheHashAndRemembersOnlyRightPairs) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 4 is the lowest bcrypt takes, which keeps the test quick. With no random bytes passed
    // in, the library draws its own, so salt and hash differ on each run.
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r needs its work area zeroed before the first call.
    crypt_data data{};
    const std::string hash = crypt_r("pass:word", salt, &data);
    ASSERT_TRUE(isBcryptHash(hash)) << hash;
    BasicAuth auth({{"prom", hash}});

    const std::string right = basic("prom:pass:word");  // a password may hold ':'
    // Unknown means the hash still has to be checked; the same header turns to Allowed only after
    // verify() has accepted it, so the order of these calls matters.
    EXPECT_EQ(auth.cached(right), BasicAuth::Verdict::Unknown);
    EXPECT_TRUE(auth.verify(right));
    EXPECT_EQ(auth.cached(right), BasicAuth::Verdict::Allowed);
    // The scheme name is matched without regard to case, and the remembered pair is found under
    // either spelling.
    EXPECT_EQ(auth.cached("basic " + right.substr(6)), BasicAuth::Verdict::Allowed);

    // A cut password, a user not in the list with the right password, and a trailing space. Each
    // stays Unknown after it fails, so a failure is not remembered.
    for (const std::string& wrong :
         {basic("prom:pass"), basic("other:pass:word"), basic("prom:pass:word ")}) {
        EXPECT_FALSE(auth.verify(wrong)) << wrong;
        EXPECT_EQ(auth.cached(wrong), BasicAuth::Verdict::Unknown) << wrong;
    }
    // These hold no user and password at all, so cached() refuses them outright, before any hash
    // is computed: no header, another scheme, text that is not base64, and a decoded text without
    // ':'.
    for (const std::string& malformed :
         {std::string(""), std::string("Bearer abc"), std::string("Basic !!!!"),
          basic("no colon")}) {
        EXPECT_EQ(auth.cached(malformed), BasicAuth::Verdict::Refused) << malformed;
        EXPECT_FALSE(auth.verify(malformed)) << malformed;
    }
}

}  // namespace
}  // namespace qvctl
