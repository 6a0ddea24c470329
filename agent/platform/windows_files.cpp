/*
 * Reads a whole file, named by a UTF-8 path, into memory up to a size limit. readWholeFile
 * converts the path to UTF-16, rejects missing paths and directories, and opens the file in binary
 * mode with a non-inherited handle (the N flag). It then reads the file in 4096-byte pieces.
 */
#include <cstdio>
#include <memory>

#include "agent/platform/files.h"
#include "agent/platform/windows_system.h"

namespace netcheck {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<std::string> readWholeFile(const char* path, std::size_t maxSize) {
  const std::wstring widePath = wideFromUtf8(path);
  const DWORD attributes = GetFileAttributesW(widePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<std::FILE, FileCloser> file(_wfopen(widePath.c_str(), L"rbN"));
  if (!file) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // Stops as soon as the content passes maxSize, so a file of exactly maxSize bytes is still
    // accepted.
    if (content.size() > maxSize) {
      return std::nullopt;
    }
    // A short read ends the loop: at end of file it returns the content, and after a read error it
    // returns nothing.
    if (n < sizeof buffer) {
      return std::ferror(file.get()) != 0 ? std::nullopt : std::optional<std::string>(content);
    }
  }
}

}  // namespace netcheck
