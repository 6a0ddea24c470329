#include "agent/collection_client/proxy.h"

#include <cstdlib>
#include <utility>

#include "common/netaddr/cidr.h"
#include "common/text/ascii.h"
#include "common/text/percent.h"

namespace netcheck {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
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
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

bool exempted(std::string_view host, std::string_view port, std::string_view noProxy) {
  const auto hostIp = parseIpAddress(host);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string entry = asciiLower(trimAsciiSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (entry.find('/') != std::string::npos) {
      if (hostIp && blockContains(entry, *hostIp)) {
        return true;
      }
      continue;
    }
    std::string_view entryHost;
    std::string_view entryPort;
    splitHostPort(entry, entryHost, entryPort);
    if (!entryPort.empty() && entryPort != port) {
      continue;
    }
    if (const auto entryIp = parseIpAddress(entryHost)) {
      if (hostIp && *hostIp == *entryIp) {
        return true;
      }
      continue;
    }
    if (entryHost.substr(0, 2) == "*.") {
      entryHost.remove_prefix(1);
    }
    if (entryHost.empty()) {
      continue;
    }
    if (entryHost.front() == '.') {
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

// Where the "user:password@" part of a URL's authority starts, and its length with the "@"
// (0 when the URL has none). A URL without "://" starts with its authority.
std::pair<std::size_t, std::size_t> userInfoSpan(std::string_view url) {
  const auto schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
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
  return ProxyEnvironment{firstSet("HTTPS_PROXY", "https_proxy"),
                          firstSet("HTTP_PROXY", "http_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(std::string_view scheme, std::string_view host, std::string_view port,
                        const ProxyEnvironment& environment) {
  const std::string& proxy = scheme == "https"  ? environment.httpsProxy
                             : scheme == "http" ? environment.httpProxy
                                                : std::string();
  if (proxy.empty() || exempted(asciiLower(host), port, environment.noProxy)) {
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
  if (length <= 1) {  // nothing, or a bare "@"
    return;
  }
  const std::string written(proxyUrl.substr(start, length));
  const std::string decoded = percentDecode(written);
  for (const std::string& secret : {written, decoded}) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.erase(pos, secret.size());
    }
  }
}

}  // namespace netcheck
