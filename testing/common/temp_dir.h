#pragma once

#include <string>

namespace netcheck::testing {

// A folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` to the file `path`, replacing it, readable and writable by this user alone
// (0600), as a file holding a secret must be.
void writePrivateFile(const std::string& path, const std::string& text);

}  // namespace netcheck::testing
