/*
 * Counts open connections per limit key under one mutex. Exempt addresses skip both the check and
 * the count. opened() and closed() are meant to pair up, and a key is erased when its count
 * reaches zero, so the map holds only keys with open connections.
 */
#include "collector/http/address_limit.h"

namespace netcheck {

AddressLimit::AddressLimit(unsigned perAddress, std::vector<Cidr> exempt)
    : perAddress_(perAddress), exempt_(std::move(exempt)) {}

bool AddressLimit::exempt(const IpAddress& address) const {
  for (const auto& range : exempt_) {
    if (range.contains(address)) {
      return true;
    }
  }
  return false;
}

bool AddressLimit::admits(const IpAddress& address) const {
  // With perAddress 2, a key is admitted while it has 0 or 1 open connections and refused at 2.
  return exempt(address) || openFrom(address) < perAddress_;
}

bool AddressLimit::opened(const IpAddress& address) {
  if (exempt(address)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // limitKey folds an IPv6 address into its /64, so every address in that prefix adds to one
  // count.
  ++open_[limitKey(address).bytes];
  return true;
}

void AddressLimit::closed(const IpAddress& address) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(limitKey(address).bytes);
  // Closing a key with no entry does nothing; a count that reaches zero is removed, not kept at
  // zero.
  if (found != open_.end() && --found->second == 0) {
    open_.erase(found);
  }
}

std::size_t AddressLimit::openFrom(const IpAddress& address) const {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(limitKey(address).bytes);
  return found == open_.end() ? 0 : found->second;
}

}  // namespace netcheck
