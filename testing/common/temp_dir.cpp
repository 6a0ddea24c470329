/*
 * Makes a uniquely named folder with mkdtemp and removes its whole tree on destruction;
 * writePrivateFile replaces a file's text and then sets its mode.
 */
#include "testing/common/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace netcheck::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/netcheck-test-XXXXXX";
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

void writePrivateFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

}  // namespace netcheck::testing
