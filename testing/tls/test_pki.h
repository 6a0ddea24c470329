#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/common/temp_dir.h"

namespace netcheck::testing {

// A throwaway CA and a server certificate it issued, as PEM files in a temporary directory:
// ca.pem (the CA certificate, to trust), server.pem and server-key.pem (for the server). The
// server certificate names "localhost", 127.0.0.1 and ::1 unless other names are given (entries
// that parse as IP addresses become IP names, the rest DNS names). Keys are EC P-256; the
// certificates are valid from an hour ago for two days. Throws std::runtime_error on failure.
class TestPki {
 public:
  explicit TestPki(const std::string& caName = "netcheck test CA",
                   const std::vector<std::string>& serverNames = {"localhost", "127.0.0.1", "::1"});

  std::string caFile() const { return dir_.path() + "/ca.pem"; }
  std::string certFile() const { return dir_.path() + "/server.pem"; }
  std::string keyFile() const { return dir_.path() + "/server-key.pem"; }

 private:
  TempDir dir_;
};

}  // namespace netcheck::testing
