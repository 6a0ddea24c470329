#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "collector/store/store.h"

namespace netcheck {

// The dashboard's writer of the audit trail. An entry that cannot be written is logged and does not
// undo or stop the change it records: the change has been made by then, and the log keeps the
// record instead. Safe to call from several threads (the store serialises its calls).
class AuditTrail {
 public:
  // `store` may be null (a database the dashboard cannot read): nothing is written.
  explicit AuditTrail(Store* store) : store_(store) {}

  void record(AuditKind kind, const std::string& actor, const std::string& address,
              const std::string& detail);
  // An export downloaded: `which` and how many rows it held.
  void exported(const std::string& actor, const std::string& address, const std::string& which,
                std::size_t rows);
  // A failed login at `name` from `address`: counted in the minute's entry of the name (or of
  // "unknown" when `isAccount` is false, so that a password typed as a name is never kept) and of
  // the address's network (an IPv4 address, an IPv6 /64).
  void failedLogin(const std::string& name, bool isAccount, std::string_view address);

 private:
  Store* store_;
};

// The network that failed logins from `address` are counted under: the address itself for IPv4,
// its /64 for IPv6.
std::string auditNetwork(std::string_view address);

// The SHA-256 of `bytes` in lowercase hex.
std::string sha256Hex(std::string_view bytes);

}  // namespace netcheck
