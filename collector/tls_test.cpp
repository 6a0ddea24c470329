// The collector's TLS as a client meets it: which versions and suites a handshake may agree on,
// and the certificate replaced while the server runs.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "collector/collector_server.h"
#include "testing/collector/processes.h"
#include "testing/common/raw_http.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// RSA certificates (the demo script's), so that a static-RSA key exchange would be possible if the
// server allowed it; each call makes a new CA and server certificate.
void makeRsaCerts(const std::string& dir) {
  ASSERT_EQ(testing::runProgram({"/bin/sh", NETCHECK_DEMO_CERTS_SCRIPT, dir}), 0);
}

std::string derOfPemFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    return {};
  }
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    return {};
  }
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(size, 0)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

struct Handshake {
  bool ok = false;
  std::string version;  // "TLSv1.3"
  std::string cipher;
  std::string certificate;  // the server's, DER
};

// One TLS handshake with 127.0.0.1:port offering only the versions from `minVersion` to
// `maxVersion` and, for TLS 1.2 and older, only the suites of `ciphers`. The client's own floor
// is taken away (security level 0), so that what it refuses is the server's doing.
Handshake handshake(int port, int minVersion, int maxVersion, const char* ciphers = nullptr) {
  Handshake out;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  if (ciphers != nullptr && SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) {
    ADD_FAILURE() << "OpenSSL knows none of " << ciphers;
    return out;
  }
  const int fd = testing::connectLoopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect";
    return out;
  }
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  out.ok = SSL_connect(ssl.get()) == 1;
  if (out.ok) {
    out.version = SSL_get_version(ssl.get());
    out.cipher = SSL_get_cipher_name(ssl.get());
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
      unsigned char* der = nullptr;
      const int size = i2d_X509(peer, &der);
      out.certificate.assign(reinterpret_cast<const char*>(der),
                             static_cast<std::size_t>(std::max(size, 0)));
      OPENSSL_free(der);
      X509_free(peer);
    }
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  close(fd);
  return out;
}

// Sends one GET of /api/ip over `ssl` and reads what comes back, until a whole small reply or an
// end; empty when nothing came.
std::string getOver(SSL* ssl) {
  const std::string request = "GET /api/ip HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    return {};
  }
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n\r\n") == std::string::npos || !reply.ends_with("}")) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

class CollectorTls : public ::testing::Test {
 protected:
  void SetUp() override {
    makeRsaCerts(first_.path());
    CollectorOptions options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.tlsCert = dir_.path() + "/server.pem";
    options.tlsKey = dir_.path() + "/server.key";
    options.db = "sqlite:" + dir_.path() + "/reports.db";
    install(first_.path());
    std::string error;
    auto store = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(store) << error;
    DashboardSettings dashboard = dashboardSettingsFor(options);
    dashboard.passwordHashIterations = 1000;
    server_ =
        CollectorServer::create(options, std::move(store), nullptr, std::nullopt, error, dashboard);
    ASSERT_TRUE(server_) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }
  // Puts the pair of `from` where the server reads its certificate and key.
  void install(const std::string& from) {
    namespace fs = std::filesystem;
    for (const char* name : {"server.pem", "server.key"}) {
      fs::copy_file(fs::path(from) / name, fs::path(dir_.path()) / name,
                    fs::copy_options::overwrite_existing);
    }
  }

  testing::TempDir dir_;
  testing::TempDir first_;
  std::unique_ptr<CollectorServer> server_;
  std::thread thread_;
};

TEST_F(CollectorTls, OnlyTls12And13WithForwardSecretAeadSuitesAreAgreed) {
  const int port = server_->port();
  struct Case {
    const char* what;
    int minVersion;
    int maxVersion;
    const char* ciphers;
    bool agreed;
  };
  for (const Case& c : {
           Case{"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0", false},
           Case{"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
           Case{"static RSA, GCM", TLS1_2_VERSION, TLS1_2_VERSION,
                "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
           Case{"static RSA, CBC", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-SHA256",
                false},
           Case{"ECDHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION,
                "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:"
                "ECDHE-RSA-AES256-SHA384",
                false},
           Case{"finite-field DHE", TLS1_2_VERSION, TLS1_2_VERSION,
                "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", false},
           Case{"ECDHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
                true},
           Case{"ECDHE with ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION,
                "ECDHE-RSA-CHACHA20-POLY1305", true},
           Case{"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
       }) {
    const Handshake result = handshake(port, c.minVersion, c.maxVersion, c.ciphers);
    EXPECT_EQ(result.ok, c.agreed) << c.what << ": " << result.version << " " << result.cipher;
  }
  // A client offering everything gets TLS 1.3.
  EXPECT_EQ(handshake(port, TLS1_VERSION, TLS1_3_VERSION).version, "TLSv1.3");
}

TEST_F(CollectorTls, AReloadedCertificateIsUsedByNewHandshakesAndABrokenOneIsNot) {
  const int port = server_->port();
  const std::string firstCert = derOfPemFile(first_.path() + "/server.pem");
  ASSERT_FALSE(firstCert.empty());
  EXPECT_EQ(handshake(port, TLS1_2_VERSION, TLS1_3_VERSION).certificate, firstCert);

  testing::TempDir second;
  makeRsaCerts(second.path());
  const std::string secondCert = derOfPemFile(second.path() + "/server.pem");
  install(second.path());
  std::string message;
  EXPECT_TRUE(server_->reloadCertificate(message)) << message;
  EXPECT_EQ(handshake(port, TLS1_2_VERSION, TLS1_3_VERSION).certificate, secondCert);

  // A key that is not the certificate's, then a file that is not PEM: the second pair stays and
  // the reason is given.
  std::filesystem::copy_file(first_.path() + "/server.key", dir_.path() + "/server.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(server_->reloadCertificate(message));
  EXPECT_NE(message.find("server.key"), std::string::npos) << message;
  { std::ofstream(dir_.path() + "/server.pem") << "not a certificate\n"; }
  EXPECT_FALSE(server_->reloadCertificate(message));
  EXPECT_NE(message.find("server.pem"), std::string::npos) << message;
  EXPECT_EQ(handshake(port, TLS1_2_VERSION, TLS1_3_VERSION).certificate, secondCert);
}

// A TLS 1.2 client may ask for a new handshake on its connection at any time, and each one would
// cost the server the work of a handshake. The server never takes part in one: the request ends
// the connection (a close_notify, then the close), at once rather than at the idle timeout, and
// other connections are served as before.
TEST_F(CollectorTls, AClientAskingToRenegotiateTls12IsRefusedAndItsConnectionEnds) {
  const int port = server_->port();
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = testing::connectLoopback(port);
    ASSERT_GE(fd, 0);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    ASSERT_STREQ(SSL_get_version(ssl.get()), "TLSv1.2");
    // The connection works, and the server says it knows secure renegotiation, so that asking
    // is allowed by the protocol.
    EXPECT_NE(getOver(ssl.get()).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(SSL_get_secure_renegotiation_support(ssl.get()), 1);

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(SSL_renegotiate(ssl.get()), 1);
    EXPECT_NE(SSL_do_handshake(ssl.get()), 1) << "the server took part in a second handshake";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_EQ(SSL_renegotiate_pending(ssl.get()), 1) << "a second handshake was completed";
    // Nothing more is answered on this connection.
    EXPECT_EQ(getOver(ssl.get()), "");
    ERR_clear_error();
    close(fd);
  }
  EXPECT_EQ(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION).version, "TLSv1.2");
}

}  // namespace
}  // namespace netcheck
