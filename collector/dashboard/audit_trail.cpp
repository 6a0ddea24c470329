/*
 * Writes the dashboard's audit entries to the store and hashes bytes for callers. record is the
 * path for ordinary entries, and exported only builds its detail text before calling it.
 * failedLogin instead asks the store to count the attempt under the actor and the network key from
 * auditNetwork, using the current UTC time. A null store turns every write into a silent no-op,
 * and a failed write is logged, not returned.
 */
#include "collector/dashboard/audit_trail.h"

#include <openssl/evp.h>

#include "collector/dashboard/password.h"
#include "collector/http/client_address.h"
#include "collector/ingest/report_row.h"
#include "collector/log/log.h"

namespace netcheck {

void AuditTrail::record(AuditKind kind, const std::string& actor, const std::string& address,
                        const std::string& detail) {
  if (store_ == nullptr) {
    return;
  }
  std::string error;
  if (!store_->recordAudit({.actor = actor, .address = address, .kind = kind, .detail = detail},
                           error)) {
    logLine(LogPriority::kError, "audit trail not written (" + std::string(auditKindName(kind)) +
                                     " by " + actor + ", " + detail + "): " + error);
  }
}

void AuditTrail::exported(const std::string& actor, const std::string& address,
                          const std::string& which, std::size_t rows) {
  // For which = "reports" and rows = 12 the detail is "reports：12 行", with a full-width colon.
  record(AuditKind::kExport, actor, address, which + "：" + std::to_string(rows) + " 行");
}

void AuditTrail::failedLogin(const std::string& name, bool isAccount, std::string_view address) {
  if (store_ == nullptr) {
    return;
  }
  const std::string actor = isAccount ? name : std::string(kUnknownActor);
  std::string error;
  if (!store_->countFailedLogin(actor, auditNetwork(address), utcTimestampNow(), error)) {
    logLine(LogPriority::kError,
            "audit trail not written (failed login of " + actor + "): " + error);
  }
}

std::string auditNetwork(std::string_view address) {
  return limitKey(address);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and sets length to the digest's size; any other result gives
  // the empty string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return toHex(digest, length);
}

}  // namespace netcheck
