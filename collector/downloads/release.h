#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "collector/downloads/agents.h"
#include "collector/downloads/manifest.h"

namespace netcheck {

// An agent file as it was checked at start.
struct ReleaseAgent {
  bool available = false;  // listed in the manifest and matching it
  std::string path;        // the folder and the fixed file name
  std::string sha256;
  std::uint64_t size = 0;
  // The file's identity when it was hashed: a file replaced or changed since no longer matches
  // its checksum, and is not served.
  dev_t device = 0;
  ino_t inode = 0;
  std::time_t modified = 0;
};

// A release folder, read and checked once at start.
struct Release {
  std::string publicUrl;  // normalised
  std::string version;
  std::vector<ManifestFile> files;  // every file of the manifest, each checked on disk
  std::array<ReleaseAgent, kAgentFiles.size()> agents;
  // Agent files in the folder that the manifest does not list: not served, for want of a
  // checksum to show.
  std::vector<std::string> unlisted;

  const ReleaseAgent& agent(AgentFile file) const { return agents[static_cast<std::size_t>(file)]; }
};

// Reads FOLDER/manifest.txt and checks every file it lists against the folder. Nothing, with
// `error` saying what and where, when the folder or the manifest cannot be read, the manifest is
// malformed, its server_url is not `publicUrl` (the agents would report to another collector),
// or a listed file is missing or differs in size or SHA-256 from its line. `publicUrl` must be
// normalised.
std::optional<Release> loadRelease(const std::string& folder, const std::string& publicUrl,
                                   std::string& error);

// The SHA-256 of a file as 64 lower-case hex digits, read in blocks; nothing when it cannot be
// read.
std::optional<std::string> fileSha256(int fd);

}  // namespace netcheck
