#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "collector/http/client_address.h"

namespace netcheck {

// Open connections counted per client address, so that one address cannot take every
// connection the server allows. Addresses of trusted proxies are never counted or refused: behind
// a reverse proxy every connection comes from the proxy. A school district behind one NAT address
// shares the per-address allowance, which is why it is generous. An IPv6 client is counted by its
// /64 (see limitKey).
class AddressLimit {
 public:
  AddressLimit(unsigned perAddress, std::vector<Cidr> exempt);

  // Whether a new connection from `address` may be accepted now.
  bool admits(const IpAddress& address) const;
  // Counts an accepted connection; true when it was counted (and so must be released).
  bool opened(const IpAddress& address);
  void closed(const IpAddress& address);
  std::size_t openFrom(const IpAddress& address) const;

 private:
  bool exempt(const IpAddress& address) const;

  unsigned perAddress_;
  std::vector<Cidr> exempt_;
  mutable std::mutex mutex_;
  std::map<IPv6Bytes, unsigned> open_;
};

}  // namespace netcheck
