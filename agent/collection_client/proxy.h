#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The proxies of a request, read once per request: the proxy variables of the environment, each
// field the first non-empty value of its upper-case name, else of its lower-case name; when none
// is set, the fixed proxy of the system's settings (Windows' Internet Options).
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
  // From the system's settings only: host patterns reached directly, where "*" stands for any
  // run of characters, and whether names without a dot are ("<local>").
  std::vector<std::string> bypassPatterns{};
  bool bypassPlainNames = false;

  static ProxyEnvironment fromEnvironment();
};

// The proxies of the system's settings as Windows keeps them. proxyList is one "host:port" for
// every scheme, or entries "scheme=host:port" separated by ";" or blanks, of which "https=" and
// "http=" are used. bypassList holds host patterns separated by ";", "," or blanks, and
// "<local>".
ProxyEnvironment proxiesFromSystemSettings(std::string_view proxyList, std::string_view bypassList);

// The proxy URL for a request to scheme://host:port, or the empty text to connect directly.
// https requests use httpsProxy, http requests httpProxy; a proxy given without a scheme is an
// http:// proxy. host is lower case, without brackets around an IPv6 address; port is the
// effective port (the scheme's default when the URL names none).
//
// noProxy is a comma-separated list; an entry exempts the host when it is "*", an IP address
// equal to the host's, a CIDR block holding the host's address, a name equal to the host or one
// of its parent domains ("example.com" exempts example.com and a.example.com), or a name with a
// leading "." or "*." (".example.com" exempts only names below it). An entry with ":port"
// exempts that port only. The system settings' bypassPatterns and bypassPlainNames exempt a host
// too.
std::string chooseProxy(std::string_view scheme, std::string_view host, std::string_view port,
                        const ProxyEnvironment& environment);

// Removes the user name and password of a URL that carries them ("http://u:p@h:1" becomes
// "http://h:1"), for texts that are printed.
std::string stripUserInfo(std::string_view url);

// Removes from a text about to be printed every place where the proxy URL's credentials stand as
// credentials: its "user:password@" part, as written in the URL or percent-decoded. Anything else
// stays whole, even where it contains the user name or the password.
void scrubProxyCredentials(std::string& text, std::string_view proxyUrl);

}  // namespace netcheck
