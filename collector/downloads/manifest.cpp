/*
 * Reads a release manifest line by line into a Manifest. Each line is split into
 * whitespace-separated words, and the first word chooses how the rest is read. version and
 * server_url take one value each, and a later line overrides an earlier one. File lines are
 * checked field by field and for repeated names. The first malformed line stops parsing with its
 * number in `error`; a missing server_url fails only after the whole text is read.
 */
#include "collector/downloads/manifest.h"

#include <charconv>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Runs of spaces and tabs separate words; a blank line gives none.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(line.find_first_of(" \t", start), line.size());
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

// A name that stays inside the folder: no separator, no "." or "..", no control bytes.
bool isPlainFileName(std::string_view name) {
  // Bytes from 0x80 up are allowed, so UTF-8 names such as 使用说明.txt pass; the 255 limit counts
  // bytes.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> sha256Hex(std::string_view text) {
  // Either case is accepted and lower case is returned, so hashes compare as plain strings.
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdefABCDEF") != text.npos) {
    return std::nullopt;
  }
  return asciiLower(text);
}

// from_chars reads no sign for an unsigned type and reports a value past 2^64-1, so "-1" and
// overlong numbers fail; "12kb" fails the end check.
std::optional<std::uint64_t> byteCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Manifest> parseManifest(std::string_view text, std::string& error) {
  Manifest out;
  bool haveUrl = false;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank and comment lines are counted too, so the number in `error` is the file's own 1-based
    // line.
    ++number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const auto words = fields(line);
    // '#' starts a comment only as the first word; elsewhere it is part of a value.
    if (words.empty() || words.front().starts_with('#')) {
      continue;
    }
    const auto bad = [&](const char* why) {
      error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    const std::string_view keyword = words.front();
    if (keyword == "version" || keyword == "server_url") {
      if (words.size() != 2) {
        return bad("wants one value");
      }
      (keyword == "version" ? out.version : out.serverUrl) = std::string(words[1]);
      haveUrl = haveUrl || keyword == "server_url";
    } else if (keyword == "file") {
      if (words.size() != 4) {
        return bad("wants 'file NAME SHA256 SIZE'");
      }
      ManifestFile file;
      if (!isPlainFileName(words[1])) {
        return bad("the file name must be a plain name in the folder");
      }
      file.name = std::string(words[1]);
      const auto sha = sha256Hex(words[2]);
      if (!sha) {
        return bad("the SHA-256 must be 64 hexadecimal digits");
      }
      file.sha256 = *sha;
      const auto size = byteCount(words[3]);
      if (!size) {
        return bad("the size must be a number of bytes");
      }
      file.size = *size;
      // Names are compared exactly, so "a" and "A" count as two files.
      for (const auto& seen : out.files) {
        if (seen.name == file.name) {
          return bad("the file is listed twice");
        }
      }
      // Any other keyword falls through this chain and is not recorded.
      out.files.push_back(std::move(file));
    }
  }
  if (!haveUrl) {
    error = "no server_url line";
    return std::nullopt;
  }
  return out;
}

}  // namespace netcheck
