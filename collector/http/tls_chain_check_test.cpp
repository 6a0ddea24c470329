// The warning about a certificate chain that school computers would refuse.
#include "collector/http/tls_chain_check.h"

#include <gtest/gtest.h>

#include "testing/tls/test_pki.h"

namespace netcheck {
namespace {

TEST(TlsChainCheck, WarnsWhenTheChainDoesNotReachATrustedRoot) {
  const testing::TestPki pki;
  // Complete: the server's certificate leads to the root the clients trust.
  EXPECT_EQ(tlsChainWarning(pki.certFile(), pki.caFile()), "");

  // Issued by a CA that is not among the roots: an intermediate left out looks just like this.
  const std::string missing = tlsChainWarning(pki.certFile());
  EXPECT_NE(missing.find("does not verify against this system's trusted roots"), std::string::npos)
      << missing;
  EXPECT_NE(missing.find("lacks the intermediate certificate"), std::string::npos) << missing;
  EXPECT_NE(missing.find("local demo"), std::string::npos) << missing;

  // The CA's own certificate served as the server's: self-signed.
  const std::string self = tlsChainWarning(pki.caFile());
  EXPECT_NE(self.find("self-signed"), std::string::npos) << self;

  const std::string none = tlsChainWarning(pki.keyFile(), pki.caFile());
  EXPECT_NE(none.find("holds no certificate"), std::string::npos) << none;
}

}  // namespace
}  // namespace netcheck
