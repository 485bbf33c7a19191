// HTTP basic authentication against bcrypt hashes, checked with libcrypt. A bcrypt check costs
// tens of milliseconds on purpose, so it runs on a worker, never on the thread that serves
// connections; a pair once verified is remembered (by a keyed hash, never in the clear) and
// known at once after that.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

namespace qvctl {

class BasicAuth {
  public:
    // user name: its bcrypt hash ($2a$, $2b$ or $2y$).
    explicit BasicAuth(std::map<std::string, std::string> users);

    enum class Verdict { Allowed, Refused, Unknown };
    // From the Authorization header alone and what was verified before: Unknown means that
    // verify() must decide.
    Verdict cached(const std::string& authorization);
    // The slow check; remembers the pair when it is right.
    bool verify(const std::string& authorization);

  private:
    std::string pairKey(const std::string& user, const std::string& password) const;

    const std::map<std::string, std::string> users_;
    std::string hmacKey_;
    std::string dummyHash_;  // checked for an unknown user, so that its answer takes as long
    std::mutex mutex_;
    std::unordered_set<std::string> verified_;
};

// Whether the text is a bcrypt hash crypt() can check.
bool isBcryptHash(const std::string& text);

}  // namespace qvctl
