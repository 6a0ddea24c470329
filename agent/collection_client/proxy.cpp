/*
 * Chooses the proxy URL for a request and removes proxy credentials from text that will be
 * printed. fromEnvironment reads the proxy variables, and only when neither proxy variable is set
 * does it use the system settings, parsed by proxiesFromSystemSettings. chooseProxy picks the
 * proxy by scheme and returns the empty text when the host is exempted by the noProxy list
 * (exempted) or by the system bypass patterns (bypassed). stripUserInfo and scrubProxyCredentials
 * both locate the "user:password@" part through userInfoSpan.
 */
#include "agent/collection_client/proxy.h"

#include <cstdlib>
#include <utility>

#include "agent/platform/proxy_settings.h"
#include "common/netaddr/cidr.h"
#include "common/text/ascii.h"
#include "common/text/percent.h"

namespace netcheck {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so HTTPS_PROXY="" still lets https_proxy apply.
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

// "a.b.c.d/n" or "x::y/n": whether the address lies in the block. A prefix length of more than
// three digits makes no block.
bool blockContains(std::string_view block, const IpAddress& address) {
  const auto slash = block.find('/');
  // Callers pass only entries that contain '/'. A prefix of four or more characters after the
  // slash, such as "/0008", is rejected before parseCidr.
  if (block.size() - slash - 1 > 3) {
    return false;
  }
  const auto range = parseCidr(block);
  return range && range->contains(address);
}

// Splits "name:port", "[v6]:port", "[v6]" or a bare IPv6 address into host and port.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  // "[::1]:8080" gives host "::1" and port "8080". Without a closing ']' the whole entry stays the
  // host.
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        port = entry.substr(close + 2);
      }
    }
    return;
  }
  const auto colon = entry.find(':');
  // Only an entry with exactly one colon is split. Two or more colons mean a bare IPv6 address
  // such as "::1", which stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

bool exempted(std::string_view host, std::string_view port, std::string_view noProxy) {
  const auto hostIp = parseIpAddress(host);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    // Entries are trimmed and lower-cased; chooseProxy passes the host already lower-cased, so the
    // comparisons below are case-insensitive.
    const std::string entry = asciiLower(trimAsciiSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (entry.find('/') != std::string::npos) {
      // A CIDR entry can only match a host that parses as an IP address; a host name never falls
      // in a block.
      if (hostIp && blockContains(entry, *hostIp)) {
        return true;
      }
      continue;
    }
    std::string_view entryHost;
    std::string_view entryPort;
    splitHostPort(entry, entryHost, entryPort);
    // An entry without a port applies to every port.
    if (!entryPort.empty() && entryPort != port) {
      continue;
    }
    // IP entries are compared as addresses, not as text, and never match a host name.
    if (const auto entryIp = parseIpAddress(entryHost)) {
      if (hostIp && *hostIp == *entryIp) {
        return true;
      }
      continue;
    }
    // "*.example.com" is reduced to ".example.com" and treated the same way.
    if (entryHost.substr(0, 2) == "*.") {
      entryHost.remove_prefix(1);
    }
    if (entryHost.empty()) {
      continue;
    }
    if (entryHost.front() == '.') {
      // The host must be strictly longer, so ".example.com" matches a.example.com but not
      // example.com itself.
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) {
        return true;
      }
    } else if (host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                                     host[host.size() - entryHost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Whether host matches pattern, where "*" stands for any run of characters.
bool globMatches(std::string_view pattern, std::string_view host) {
  std::size_t p = 0;
  std::size_t h = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest of the host.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool bypassed(std::string_view host, const ProxyEnvironment& environment) {
  // The colon test keeps IPv6 literals, which have no dot, from counting as plain names.
  if (environment.bypassPlainNames && host.find('.') == std::string_view::npos &&
      host.find(':') == std::string_view::npos) {
    return true;
  }
  for (const std::string& pattern : environment.bypassPatterns) {
    if (globMatches(pattern, host)) {
      return true;
    }
  }
  return false;
}

// The entries of a Windows settings list, separated by any of separators.
std::vector<std::string_view> settingsEntries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const auto end = list.find_first_of(separators);
    const auto entry = trimAsciiSpace(list.substr(0, end));
    if (!entry.empty()) {
      entries.push_back(entry);
    }
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return entries;
}

// Where the "user:password@" part of a URL's authority starts, and its length with the "@"
// (0 when the URL has none). A URL without "://" starts with its authority.
std::pair<std::size_t, std::size_t> userInfoSpan(std::string_view url) {
  const auto schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' in the path or query is not taken
  // as user info.
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(
      authorityStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                             : authorityEnd - authorityStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return {authorityStart, 0};
  }
  return {authorityStart, at + 1};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  ProxyEnvironment environment{firstSet("HTTPS_PROXY", "https_proxy"),
                               firstSet("HTTP_PROXY", "http_proxy"),
                               firstSet("NO_PROXY", "no_proxy")};
  // The system settings are read only when neither proxy variable is set. The returned value is
  // built from those settings alone, so the NO_PROXY value read above is not part of it.
  if (environment.httpsProxy.empty() && environment.httpProxy.empty()) {
    if (const auto settings = systemProxySettings()) {
      return proxiesFromSystemSettings(settings->proxyList, settings->bypassList);
    }
  }
  return environment;
}

ProxyEnvironment proxiesFromSystemSettings(std::string_view proxyList,
                                           std::string_view bypassList) {
  ProxyEnvironment environment;
  for (const std::string_view entry : settingsEntries(proxyList, "; \t")) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // One proxy for every scheme; it comes before any per-scheme entry, if a list holds both.
      if (environment.httpsProxy.empty() && environment.httpProxy.empty()) {
        environment.httpsProxy = environment.httpProxy = std::string(entry);
      }
      continue;
    }
    const std::string scheme = asciiLower(entry.substr(0, equals));
    const std::string_view server = entry.substr(equals + 1);
    // An empty server and any other scheme, such as ftp or socks, are ignored.
    if (scheme == "https" && !server.empty()) {
      environment.httpsProxy = std::string(server);
    } else if (scheme == "http" && !server.empty()) {
      environment.httpProxy = std::string(server);
    }
  }
  for (const std::string_view entry : settingsEntries(bypassList, ";, \t")) {
    if (asciiIEquals(entry, "<local>")) {
      environment.bypassPlainNames = true;
    } else {
      // Patterns are lower-cased so that the case-sensitive globMatches can compare them with the
      // lower-cased host.
      environment.bypassPatterns.push_back(asciiLower(entry));
    }
  }
  return environment;
}

std::string chooseProxy(std::string_view scheme, std::string_view host, std::string_view port,
                        const ProxyEnvironment& environment) {
  // A scheme other than http or https gets the empty text and so connects directly.
  const std::string& proxy = scheme == "https"  ? environment.httpsProxy
                             : scheme == "http" ? environment.httpProxy
                                                : std::string();
  if (proxy.empty() || exempted(asciiLower(host), port, environment.noProxy) ||
      bypassed(asciiLower(host), environment)) {
    return {};
  }
  if (proxy.find("://") == std::string::npos) {
    return "http://" + proxy;
  }
  return proxy;
}

std::string stripUserInfo(std::string_view url) {
  const auto [start, length] = userInfoSpan(url);
  if (length == 0) {
    return std::string(url);
  }
  std::string out(url.substr(0, start));
  out.append(url.substr(start + length));
  return out;
}

void scrubProxyCredentials(std::string& text, std::string_view proxyUrl) {
  const auto [start, length] = userInfoSpan(proxyUrl);
  // A bare "@" carries no credentials, and erasing every "@" from the text would change unrelated
  // content.
  if (length <= 1) {  // nothing, or a bare "@"
    return;
  }
  const std::string written(proxyUrl.substr(start, length));
  const std::string decoded = percentDecode(written);
  for (const std::string& secret : {written, decoded}) {
    // The search resumes at the same position because erase has shifted the rest of the text left.
    // When the decoded form equals the written form, the second pass finds nothing left to remove.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.erase(pos, secret.size());
    }
  }
}

}  // namespace netcheck
