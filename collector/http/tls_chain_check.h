#pragma once

#include <string>

namespace netcheck {

// Whether the certificate chain that the server sends (the PEM file given as --tls-cert: the
// server's certificate first, then the intermediates) leads to a root in `trustFile`, or in the
// system's trusted roots when `trustFile` is empty. Empty when it does; otherwise one warning
// line naming the file, what failed and its likely cause. Schools' computers, older Macs above
// all, do not fetch an intermediate certificate that the server leaves out: they refuse the
// connection, and the download line and the agent fail there while a desktop browser here works.
std::string tlsChainWarning(const std::string& certFile, const std::string& trustFile = {});

}  // namespace netcheck
