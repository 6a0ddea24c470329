#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// One file of a release as its manifest lists it.
struct ManifestFile {
  std::string name;    // a plain file name in the release folder
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// manifest.txt of a release folder, written by scripts/build-release.sh:
//   # netcheck release
//   version 0.1.0
//   server_url https://netcheck.example.edu.cn
//   file NAME SHA256 SIZE
struct Manifest {
  std::string version;
  std::string serverUrl;  // as written
  std::vector<ManifestFile> files;
};

// The manifest of `text`; nothing, with `error` naming the line, when a known line is malformed,
// a file is named twice, or server_url is missing. Lines of other keywords are left for later
// versions and skipped.
std::optional<Manifest> parseManifest(std::string_view text, std::string& error);

}  // namespace netcheck
