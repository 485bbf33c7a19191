/*
 * Loads a PEM certificate chain and private key into GnuTLS objects and hands the current pair to
 * TLS handshakes. Loading builds a complete pair or returns null with a reason, without touching
 * what is being served. Publishing swaps the pair under a mutex, and the retrieve callback takes
 * the same mutex to read it. The callback gives out raw pointers, so a replaced pair moves to a
 * retired list and is not destroyed at once.
 */
#include "tls_credentials.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace qvctl {

// Owns the GnuTLS handles in the form the retrieve callback must return them; the destructor
// releases both.
struct TlsCredentials::Parts {
    std::vector<gnutls_pcert_st> chain;
    gnutls_privkey_t key = nullptr;
};

namespace {

// Capacity offered to the chain import, counted in certificates.
constexpr unsigned kMaxChain = 16;

// Returns nullopt when the file cannot be opened; an empty file gives an empty string instead.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A view and not a copy: the string must outlive the datum and stay unchanged. The const_cast is
// there because gnutls_datum_t has a non-const pointer even for input.
gnutls_datum_t datum(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

// gnutls checks that the key is the certificate's when both are set on one credentials object.
std::string mismatch(const std::string& cert, const std::string& key) {
    gnutls_certificate_credentials_t check = nullptr;
    if (gnutls_certificate_allocate_credentials(&check) < 0) return "out of memory";
    const gnutls_datum_t certText = datum(cert);
    const gnutls_datum_t keyText = datum(key);
    const int result = gnutls_certificate_set_x509_key_mem2(check, &certText, &keyText,
                                                            GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(check);
    // GnuTLS reports errors as negative numbers, so zero and above count as a match, returned as
    // an empty string.
    return result < 0 ? gnutls_strerror(result) : "";
}

// The pair handed to handshakes, and those served before it with the time they were replaced.
std::mutex servedMutex;
std::shared_ptr<TlsCredentials> served;
std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<TlsCredentials>>>
    retired;
// Longer than any handshake may take: the idle timeout bounds one.
constexpr auto kRetiredKept = std::chrono::minutes(10);

// Ignores the client's CA names and algorithms: every handshake gets the same pair. What it
// returns points into Parts, so those objects must survive after the lock is released.
int retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
             gnutls_pcert_st** chain, unsigned int* chainLength, gnutls_privkey_t* key) {
    const std::lock_guard<std::mutex> lock(servedMutex);
    // With nothing published, a negative result makes the handshake fail.
    if (!served) return -1;
    TlsCredentials::Parts& parts = served->parts();
    *chain = parts.chain.data();
    *chainLength = static_cast<unsigned>(parts.chain.size());
    *key = parts.key;
    return 0;
}

}  // namespace

TlsCredentials::TlsCredentials() : parts_(std::make_unique<Parts>()) {}

TlsCredentials::~TlsCredentials() {
    for (gnutls_pcert_st& cert : parts_->chain) gnutls_pcert_deinit(&cert);
    if (parts_->key != nullptr) gnutls_privkey_deinit(parts_->key);
}

std::shared_ptr<TlsCredentials> TlsCredentials::load(const std::string& certFile,
                                                     const std::string& keyFile, std::string* why) {
    const auto cert = readFile(certFile);
    if (!cert) {
        *why = certFile + ": cannot be read";
        return nullptr;
    }
    const auto key = readFile(keyFile);
    if (!key) {
        *why = keyFile + ": cannot be read";
        return nullptr;
    }
    const std::string wrong = mismatch(*cert, *key);
    if (!wrong.empty()) {
        *why = certFile + " and " + keyFile + ": " + wrong;
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<TlsCredentials> credentials(new TlsCredentials());
    Parts& parts = credentials->parts();
    // The chain stays local until the import succeeds, so an early return never lets the
    // destructor deinitialise entries that were not filled.
    std::vector<gnutls_pcert_st> chain(kMaxChain);
    unsigned count = kMaxChain;
    const gnutls_datum_t certText = datum(*cert);
    int result =
        gnutls_pcert_list_import_x509_raw(chain.data(), &count, &certText, GNUTLS_X509_FMT_PEM, 0);
    if (result < 0) {
        *why = certFile + ": " + gnutls_strerror(result);
        return nullptr;
    }
    // count went in as the capacity and came back as the number read: a file with a server
    // certificate and one intermediate leaves 2 entries of 16.
    chain.resize(count);
    parts.chain = std::move(chain);
    const gnutls_datum_t keyText = datum(*key);
    result = gnutls_privkey_init(&parts.key);
    if (result >= 0) {
        result =
            gnutls_privkey_import_x509_raw(parts.key, &keyText, GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    // Covers both init and import; on return the shared pointer's destructor frees whatever parts
    // already holds.
    if (result < 0) {
        *why = keyFile + ": " + gnutls_strerror(result);
        return nullptr;
    }
    return credentials;
}

void serveTlsCredentials(std::shared_ptr<TlsCredentials> credentials) {
    const std::lock_guard<std::mutex> lock(servedMutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<TlsCredentials>>>
        kept;
    for (auto& entry : retired) {
        // Age counts from replacement, and pruning happens only in this call. A pair replaced at
        // minute 0 survives a swap at minute 4 and is dropped by one at minute 12, when the pair
        // replaced at minute 4 is 8 minutes old and stays.
        if (now - entry.first < kRetiredKept) kept.push_back(std::move(entry));
    }
    retired = std::move(kept);
    if (served) retired.emplace_back(now, std::move(served));
    served = std::move(credentials);
}

void* tlsCertificateCallback() {
    // The static_cast makes the compiler check retrieve against GnuTLS's signature, which the void
    // pointer then hides.
    return reinterpret_cast<void*>(static_cast<gnutls_certificate_retrieve_function2*>(retrieve));
}

}  // namespace qvctl
