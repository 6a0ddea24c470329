#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <string>

namespace netcheck {

// What the server offers in TLS: versions 1.2 and 1.3 only, and only suites with a forward-secret
// key exchange (ECDHE; TLS 1.3's are all so) and an AEAD cipher (AES-GCM, ChaCha20-Poly1305).
// No static RSA, no CBC, no SHA-1 MAC. The server's order wins.
inline constexpr const char* kTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:+GROUP-SECP384R1:%SERVER_PRECEDENCE";

// The server's certificate chain and key, read from two PEM files and replaceable while the
// server runs: each connection takes the pair that is current when it opens and keeps it until it
// closes, so a reload drops no connection and a handshake in progress finishes with the pair it
// began with. Safe to use from several threads.
class TlsCredentials {
 public:
  // GnuTLS credentials holding one pair; freed once no connection holds them.
  class Pair {
   public:
    Pair();
    ~Pair();
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    gnutls_certificate_credentials_t handle() const { return handle_; }

   private:
    gnutls_certificate_credentials_t handle_ = nullptr;
  };

  // Nothing, with `error` set, when the files cannot be read or do not make a pair.
  static std::unique_ptr<TlsCredentials> load(const std::string& certFile,
                                              const std::string& keyFile, std::string& error);

  // Reads the two files again. When they do not give a usable pair, the current one stays and
  // `error` says why.
  bool reload(std::string& error);

  std::shared_ptr<const Pair> current() const;

 private:
  TlsCredentials(std::string certFile, std::string keyFile);
  static std::shared_ptr<const Pair> read(const std::string& certFile, const std::string& keyFile,
                                          std::string& error);

  std::string certFile_;
  std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Pair> current_;
};

}  // namespace netcheck
