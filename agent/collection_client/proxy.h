#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The proxy variables of the environment, read once per request. Each field holds the first
// non-empty value of its upper-case name, else of its lower-case name.
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string noProxy;     // NO_PROXY, no_proxy

  static ProxyEnvironment fromEnvironment();
};

// The proxy URL for a request to scheme://host:port, or the empty text to connect directly.
// https requests use httpsProxy, http requests httpProxy; a proxy given without a scheme is an
// http:// proxy. host is lower case, without brackets around an IPv6 address; port is the
// effective port (the scheme's default when the URL names none).
//
// noProxy is a comma-separated list; an entry exempts the host when it is "*", an IP address
// equal to the host's, a CIDR block holding the host's address, a name equal to the host or one
// of its parent domains ("example.com" exempts example.com and a.example.com), or a name with a
// leading "." or "*." (".example.com" exempts only names below it). An entry with ":port"
// exempts that port only.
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
