#include "testing/common/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace netcheck::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/netcheck-test-XXXXXX";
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

}  // namespace netcheck::testing
