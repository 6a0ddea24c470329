#pragma once
// A release folder for tests: files with made-up contents and a manifest that lists them.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

namespace netcheck::testing {

// The digest in lower-case hex, computed apart from the code under test (which formats its own).
inline std::string sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex(2 * std::size_t{length}, '\0');
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(&hex[2 * i], 3, "%02x", static_cast<unsigned>(digest[i]));
  }
  return hex;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes each (name, contents) into `folder` and a manifest naming `serverUrl` that lists them.
inline void writeRelease(const std::string& folder, const std::string& serverUrl,
                         std::initializer_list<std::pair<std::string, std::string>> files) {
  std::string manifest = "# netcheck release\nversion 0.1.0\nserver_url " + serverUrl + "\n";
  for (const auto& [name, bytes] : files) {
    writeFile(folder + "/" + name, bytes);
    manifest += "file " + name + " " + sha256Of(bytes) + " " + std::to_string(bytes.size()) + "\n";
  }
  writeFile(folder + "/manifest.txt", manifest);
}

}  // namespace netcheck::testing
