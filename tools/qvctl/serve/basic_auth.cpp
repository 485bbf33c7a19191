/*
 * Answers whether an Authorization header names a known user with the right password, in a quick
 * step and a slow one. Both steps split the header with the same code, so a malformed one is
 * refused before any hashing. cached() only looks the pair's keyed hash up in verified_; verify()
 * runs bcrypt and adds that hash when the password is right. The users, the key and the dummy hash
 * are set in the constructor and only read afterwards, so the mutex guards verified_ alone, and
 * bcrypt runs outside it.
 */
#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

namespace qvctl {
namespace {

// Remembered pairs beyond this are forgotten all at once; a client guessing passwords cannot
// grow the cache, since only right pairs enter it.
constexpr std::size_t kMaxVerified = 4096;

// Strict decoder: six bits go in per character and a byte comes out whenever eight are held. For
// "dX" the digits 29 and 23 make 1879; shifted right by the 4 bits left over, that is 117, 'u'.
// Old bits running off the top of value do no harm, since only the low ones are read.
std::optional<std::string> decodeBase64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        if (c >= '0' && c <= '9') digit = c - '0' + 52;
        if (c == '+') digit = 62;
        if (c == '/') digit = 63;
        if (c == '=') {
            ++padding;
            continue;
        }
        // Blanks and line breaks are refused too, as is any digit that follows a '='.
        if (digit < 0 || padding > 0) return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    // Unpadded text is refused. Empty text passes as an empty string, which splitCredentials then
    // turns down for want of a colon.
    if (padding > 2 || (text.size() % 4) != 0) return std::nullopt;
    return out;
}

// "Basic dXNlcjpwYXNz" into user and password.
bool splitCredentials(const std::string& authorization, std::string* user, std::string* password) {
    const std::string scheme = "basic ";
    // Also keeps the loop below within the header.
    if (authorization.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
    }
    std::size_t start = scheme.size();
    while (start < authorization.size() && authorization[start] == ' ') ++start;
    const auto decoded = decodeBase64(authorization.substr(start));
    if (!decoded) return false;
    // The first colon divides the two, so a password may hold colons but a user name cannot.
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    *user = decoded->substr(0, colon);
    *password = decoded->substr(colon + 1);
    return true;
}

// Differences are gathered over the whole length instead of stopping at the first, so the time
// taken does not tell how much of a hash matched.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// crypt_rn into a buffer of its own: reentrant, so that workers may check at once.
std::string cryptText(const std::string& password, const std::string& setting) {
    // On the heap because crypt_data is large for a thread's stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_rn(password.c_str(), setting.c_str(), data.get(),
                                  static_cast<int>(sizeof(crypt_data)));
    // crypt reports failure by null or by a text starting with '*'; both become empty, which never
    // equals the non-empty hash that verify() compares with.
    return result == nullptr || result[0] == '*' ? std::string() : std::string(result);
}

}  // namespace

// Checks the shape only: "$2b$12$" and the like, 60 characters in all. What follows the third '$'
// is not looked at.
bool isBcryptHash(const std::string& text) {
    if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') {
        return false;
    }
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
    return std::isdigit(static_cast<unsigned char>(text[4])) &&
           std::isdigit(static_cast<unsigned char>(text[5]));
}

// Each hash must have the shape isBcryptHash() accepts: the cost is cut from the first one by
// position, and std::stoul throws if no number stands there.
BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    hmacKey_.resize(32);
    gnutls_rnd(GNUTLS_RND_KEY, hmacKey_.data(), hmacKey_.size());
    // The dummy's cost is that of the first user's hash, so an unknown name takes as long.
    std::string cost = "10";
    if (!users_.empty()) cost = users_.begin()->second.substr(4, 2);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws the salt's own. Should this fail,
    // dummyHash_ stays empty and verify() refuses an unknown user without hashing.
    if (crypt_gensalt_rn("$2b$", std::stoul(cost), nullptr, 0, salt, sizeof salt) != nullptr) {
        dummyHash_ = cryptText("not a password", salt);
    }
}

// The zero byte between the parts keeps user "ab" with password "c" apart from "a" with "bc".
std::string BasicAuth::pairKey(const std::string& user, const std::string& password) const {
    std::string message = user;
    message += '\0';
    message += password;
    unsigned char digest[32];
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, hmacKey_.data(), hmacKey_.size(), message.data(),
                     message.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// A wrong password gives Unknown, not Refused, however often it is sent, because failures are not
// remembered.
BasicAuth::Verdict BasicAuth::cached(const std::string& authorization) {
    std::string user;
    std::string password;
    if (!splitCredentials(authorization, &user, &password)) return Verdict::Refused;
    const std::string key = pairKey(user, password);
    const std::lock_guard<std::mutex> lock(mutex_);
    return verified_.count(key) != 0 ? Verdict::Allowed : Verdict::Unknown;
}

bool BasicAuth::verify(const std::string& authorization) {
    std::string user;
    std::string password;
    if (!splitCredentials(authorization, &user, &password)) return false;
    const auto found = users_.find(user);
    const std::string& hash = found == users_.end() ? dummyHash_ : found->second;
    // The test for a known user comes last on purpose: put first, it would skip bcrypt and let the
    // quick answer reveal which names exist. It also refuses an unknown name whose password
    // happens to match the dummy hash.
    const bool right =
        !hash.empty() && sameText(cryptText(password, hash), hash) && found != users_.end();
    if (right) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Forgetting costs each user just one more slow check.
        if (verified_.size() >= kMaxVerified) verified_.clear();
        verified_.insert(pairKey(user, password));
    }
    return right;
}

}  // namespace qvctl
