// The certificate and key that HTTPS serves, loaded from PEM files. The served pair is handed to
// each new TLS handshake by a callback, so a reload can change it without closing the listener.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qvctl {

class TlsCredentials {
  public:
    // Reads and checks both files (the key must belong to the certificate); nullopt with *why.
    static std::shared_ptr<TlsCredentials> load(const std::string& certFile,
                                                const std::string& keyFile, std::string* why);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    struct Parts;
    Parts& parts() { return *parts_; }

  private:
    TlsCredentials();
    std::unique_ptr<Parts> parts_;
};

// What new handshakes are given from now on. Pairs served before stay alive for as long as a
// handshake may still be using them.
void serveTlsCredentials(std::shared_ptr<TlsCredentials> credentials);

// The callback that libmicrohttpd calls for each handshake, as a void pointer for its options.
void* tlsCertificateCallback();

}  // namespace qvctl
