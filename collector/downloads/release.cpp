/*
 * Loads a release folder at start and checks it against its manifest, so the collector serves only
 * agent files whose size and SHA-256 are known. loadRelease reads manifest.txt through
 * readSmallFile and parseManifest. It then requires the manifest's server URL, once normalised, to
 * equal the collector's public URL. Next it opens, stats and hashes each listed file with
 * fileSha256, and fills the ReleaseAgent entries of the fixed agent names. Any failure returns
 * nothing, with a message in `error` prefixed "--downloads: ". Agent files that lie in the folder
 * but are not listed go into `unlisted`.
 */
#include "collector/downloads/release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "collector/downloads/public_url.h"

namespace netcheck {
namespace {

// The cap on manifest.txt. A file of exactly 65536 bytes passes, and one byte more fails.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024;

// Closes the descriptor when it leaves scope, so every early return in the code below releases it.
// Copying is deleted so that no second object closes the same descriptor.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Deleter for the digest context, so that each return from fileSha256 frees it through unique_ptr.
struct MdFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Reads the whole file into memory, 4096 bytes at a time, and stops as soon as the text exceeds
// kMaxManifestBytes. On failure it returns nothing and writes a message that names the path into
// `error`.
std::optional<std::string> readSmallFile(const std::string& path, std::string& error) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = read(file.fd, block, sizeof block);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    text.append(block, static_cast<std::size_t>(n));
    // The size is checked after each append. For a 65537-byte file, sixteen full blocks give 65536
    // and pass, and the seventeenth read adds one byte and fails.
    if (text.size() > kMaxManifestBytes) {
      error = path + " is larger than 64 KiB";
      return std::nullopt;
    }
  }
}

}  // namespace

// Reads from the descriptor's current offset until end of file, so the caller passes a freshly
// opened descriptor to hash the whole file. A read error gives nothing rather than a digest of
// part of the file.
std::optional<std::string> fileSha256(int fd) {
  const std::unique_ptr<EVP_MD_CTX, MdFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // A 64 KiB buffer on the heap, kept off the stack.
  std::string block(std::size_t{64} * 1024, '\0');
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Two lower-case hex digits per byte, high nibble first: the byte 0xa7 gives "a7". SHA-256's 32
  // bytes give 64 characters.
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::optional<Release> loadRelease(const std::string& folder, const std::string& publicUrl,
                                   std::string& error) {
  struct stat folderStat {};
  // Only the existence and type of the folder are checked here. stat follows symbolic links, so a
  // link to a folder is accepted.
  if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
    error = "--downloads: " + folder + " is not a readable folder";
    return std::nullopt;
  }
  const std::string manifestPath = folder + "/manifest.txt";
  std::string problem;
  const auto text = readSmallFile(manifestPath, problem);
  if (!text) {
    error = "--downloads: " + problem;
    return std::nullopt;
  }
  auto manifest = parseManifest(*text, problem);
  if (!manifest) {
    error = "--downloads: " + manifestPath + ", " + problem;
    return std::nullopt;
  }
  const auto serverUrl = normalizePublicUrl(manifest->serverUrl);
  if (!serverUrl || *serverUrl != publicUrl) {
    error = "--downloads: the agents of " + folder + " report to " + manifest->serverUrl +
            ", not to --public-url " + publicUrl +
            "; handing them out would send the schools' reports elsewhere (build the release "
            "with NETCHECK_SERVER_URL=" +
            publicUrl + ")";
    return std::nullopt;
  }

  Release release;
  release.publicUrl = publicUrl;
  release.version = manifest->version;
  // Every listed file is hashed once, now: the pages show these checksums and the downloads'
  // ETags are made from them. A file that differs from its line means a release copied in part
  // or changed by hand; serving it would show schools a checksum that their file does not have,
  // so the start is refused rather than the file quietly left out.
  for (const auto& listed : manifest->files) {
    const std::string path = folder + "/" + listed.name;
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // fstat runs on the descriptor that is then hashed, so the size, type and identity describe
    // the same file as the checksum. That would not hold if the path were looked up again. S_ISREG
    // rejects directories and other non-regular files.
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      error = "--downloads: " + manifestPath + " lists " + listed.name + ", which " + folder +
              " does not hold as a readable file";
      return std::nullopt;
    }
    const auto sha = fileSha256(file.fd);
    if (!sha) {
      error = "--downloads: cannot read " + path;
      return std::nullopt;
    }
    // The size comes from fstat, taken before hashing. Both the size and the digest must equal the
    // manifest line, or the start fails.
    if (static_cast<std::uint64_t>(info.st_size) != listed.size || *sha != listed.sha256) {
      error = "--downloads: " + path + " does not match its line in " + manifestPath + " (" +
              std::to_string(info.st_size) + " bytes, SHA-256 " + *sha + "; the manifest says " +
              std::to_string(listed.size) + " bytes, " + listed.sha256 + ")";
      return std::nullopt;
    }
    // Only listed names that equal one of the fixed agent file names fill an entry of
    // release.agents, indexed by the agent's enum value. Other listed files, such as a text file,
    // stay only in release.files.
    for (const auto& agent : kAgentFiles) {
      if (agent.fileName == listed.name) {
        ReleaseAgent& out = release.agents[static_cast<std::size_t>(agent.file)];
        out.available = true;
        out.path = path;
        out.sha256 = *sha;
        out.size = listed.size;
        // Device, inode and modification time come from the same fstat as the hash, so the file
        // can later be told apart from one replaced under the same name.
        out.device = info.st_dev;
        out.inode = info.st_ino;
        out.modified = info.st_mtime;
      }
    }
  }
  // The move comes after the loop, because the loop reads manifest->files by reference.
  release.files = std::move(manifest->files);
  for (const auto& agent : kAgentFiles) {
    struct stat info {};
    const std::string path = folder + "/" + std::string(agent.fileName);
    // Any listed file that fails a check has already ended the load. So an agent name that is
    // still unavailable here was not listed, and it counts as unlisted if anything exists at that
    // path.
    if (!release.agent(agent.file).available && stat(path.c_str(), &info) == 0) {
      release.unlisted.emplace_back(agent.fileName);
    }
  }
  return release;
}

}  // namespace netcheck
