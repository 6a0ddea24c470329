#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// What an audit entry records: each kind of change to the collector's data or its access.
enum class AuditKind {
  kLogin,          // a successful login
  kLoginFailed,    // failed logins of one name and network in one minute, counted in one entry
  kRosterImport,   // a roster replaced: schools, districts and the file's SHA-256
  kAliasAssigned,  // a reported name assigned to a roster school
  kAccountChange,  // an account added, changed, disabled, or its password reset or changed
  kSettingChange,  // a dashboard setting changed
  kRetention,      // a retention run that removed reports or audit entries
  kExport,         // an export downloaded: which one and how many rows
};

struct AuditKindName {
  AuditKind kind;
  std::string_view name;   // as stored and as the page's filter sends it
  std::string_view label;  // as the page shows it
};
inline constexpr std::array<AuditKindName, 8> kAuditKinds = {{
    {AuditKind::kLogin, "login", "登录"},
    {AuditKind::kLoginFailed, "login-failed", "登录失败"},
    {AuditKind::kRosterImport, "roster-import", "导入名单"},
    {AuditKind::kAliasAssigned, "alias", "指定学校"},
    {AuditKind::kAccountChange, "account", "账号变更"},
    {AuditKind::kSettingChange, "setting", "设置变更"},
    {AuditKind::kRetention, "retention", "过期清理"},
    {AuditKind::kExport, "export", "导出"},
}};
std::string_view auditKindName(AuditKind kind);
std::optional<AuditKind> parseAuditKind(std::string_view name);
// The page's label of a stored kind name; the name itself when it is none of ours.
std::string_view auditKindLabel(std::string_view name);

// Who a failed login is recorded under when its name is no account: never the name as typed, which
// may be a password typed in the wrong field.
inline constexpr std::string_view kUnknownActor = "unknown";
// The audit trail is kept at least this long, whatever the reports' retention.
inline constexpr unsigned kMinAuditKeepDays = 180;
// The longest actor, address and detail stored; longer ones are cut (at a character's start).
inline constexpr std::size_t kMaxAuditFieldBytes = 2048;

// One entry of the audit trail.
struct AuditEntry {
  std::int64_t id = 0;    // given by the store
  std::string at{};       // received_at form, "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  std::string actor{};    // an account name, "unknown", or who ran a command on the server
  std::string address{};  // the client's address or network; empty off the network
  AuditKind kind = AuditKind::kLogin;
  std::string kindName{};  // as stored (read back); the store writes auditKindName(kind)
  std::string detail{};
  std::int64_t times = 1;  // events the entry stands for (failed logins counted per minute)
};

// What the audit page narrows the entries to; empty members do not narrow.
struct AuditFilter {
  std::string actor{};
  std::string kind{};  // a name from kAuditKinds
};

struct AuditPage {
  std::int64_t total = 0;  // entries that match, on every page
  std::vector<AuditEntry> rows;
};

}  // namespace netcheck
