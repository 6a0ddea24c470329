/*
 * Loads a certificate chain and private key from PEM files into GnuTLS credentials and lets them
 * be swapped while running. readPem reads each file with a size cap, read turns the two texts into
 * a freshly allocated Pair, and load or reload publish that Pair as current_ under the mutex.
 * Connections call current() and hold the shared_ptr they get, so a Pair that reload replaces is
 * freed only when its last holder lets go.
 */
#include "collector/http/tls_credentials.h"

#include <array>
#include <fstream>
#include <optional>
#include <utility>

namespace netcheck {
namespace {

// The largest PEM file read.
constexpr std::size_t kMaxPemBytes = std::size_t{1} << 20;

// Reads in 8 KiB blocks and gives up as soon as the text passes 1 MiB. A file of 1 MiB plus one
// byte fails on the 129th block, because 128 full blocks leave it exactly at the limit. An empty
// file gives an empty text, not an error.
std::optional<std::string> readPem(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::string text;
  std::array<char, 8192> block{};
  // The gcount check keeps the short final block, which sets failbit but still delivered bytes;
  // the next read delivers none and ends the loop.
  while (in.read(block.data(), block.size()) || in.gcount() > 0) {
    text.append(block.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxPemBytes) {
      error = path + " is larger than 1 MiB";
      return std::nullopt;
    }
  }
  return text;
}

// The datum points into `text`, so the string must stay alive and unchanged while GnuTLS reads it.
// The size fits `unsigned` because readPem caps it near 1 MiB.
gnutls_datum_t datumOf(std::string& text) {
  return {reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned>(text.size())};
}

}  // namespace

// A failed allocation leaves a null handle, which read reports as out of memory.
TlsCredentials::Pair::Pair() {
  if (gnutls_certificate_allocate_credentials(&handle_) < 0) {
    handle_ = nullptr;
  }
}

TlsCredentials::Pair::~Pair() {
  if (handle_ != nullptr) {
    gnutls_certificate_free_credentials(handle_);
  }
}

TlsCredentials::TlsCredentials(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

// Both files are read fully before anything is allocated, so a missing key costs no GnuTLS
// credentials.
std::shared_ptr<const TlsCredentials::Pair> TlsCredentials::read(const std::string& certFile,
                                                                 const std::string& keyFile,
                                                                 std::string& error) {
  auto certText = readPem(certFile, error);
  if (!certText) {
    return nullptr;
  }
  auto keyText = readPem(keyFile, error);
  if (!keyText) {
    return nullptr;
  }
  auto pair = std::make_shared<Pair>();
  if (pair->handle() == nullptr) {
    error = "out of memory for the TLS credentials";
    return nullptr;
  }
  const gnutls_datum_t cert = datumOf(*certText);
  const gnutls_datum_t key = datumOf(*keyText);
  // GnuTLS also checks that the key is the one the first certificate names.
  const int status = gnutls_certificate_set_x509_key_mem2(pair->handle(), &cert, &key,
                                                          GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Wipes the key's PEM text in this buffer whatever the status, so it does not stay in freed
  // memory.
  gnutls_memset(keyText->data(), 0, keyText->size());
  if (status < 0) {
    error = "cannot use the certificate " + certFile + " with the key " + keyFile + ": " +
            gnutls_strerror(status);
    return nullptr;
  }
  return pair;
}

std::unique_ptr<TlsCredentials> TlsCredentials::load(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     std::string& error) {
  auto pair = read(certFile, keyFile, error);
  if (!pair) {
    return nullptr;
  }
  // Built with new because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<TlsCredentials> out(new TlsCredentials(certFile, keyFile));
  out->current_ = std::move(pair);
  return out;
}

bool TlsCredentials::reload(std::string& error) {
  // The files are read and parsed without the lock, so connections calling current() are not held
  // up. Only the swap is locked, and on failure current_ is left as it was.
  auto pair = read(certFile_, keyFile_, error);
  if (!pair) {
    return false;
  }
  std::lock_guard lock(mutex_);
  current_ = std::move(pair);
  return true;
}

std::shared_ptr<const TlsCredentials::Pair> TlsCredentials::current() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the pointer, which keeps that Pair alive for the caller even if reload
  // replaces it.
  return current_;
}

}  // namespace netcheck
