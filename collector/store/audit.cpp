/*
 * Maps between AuditKind values, their stored names and their page labels by a linear search of
 * kAuditKinds. That table is the only place the three are tied together.
 */
#include "collector/store/audit.h"

#include <algorithm>

namespace netcheck {

std::string_view auditKindName(AuditKind kind) {
  const auto* found = std::find_if(kAuditKinds.begin(), kAuditKinds.end(),
                                   [kind](const AuditKindName& k) { return k.kind == kind; });
  // A kind missing from the table gives an empty name.
  return found != kAuditKinds.end() ? found->name : std::string_view();
}

std::optional<AuditKind> parseAuditKind(std::string_view name) {
  const auto* found = std::find_if(kAuditKinds.begin(), kAuditKinds.end(),
                                   [name](const AuditKindName& k) { return k.name == name; });
  return found != kAuditKinds.end() ? std::optional(found->kind) : std::nullopt;
}

std::string_view auditKindLabel(std::string_view name) {
  const auto* found = std::find_if(kAuditKinds.begin(), kAuditKinds.end(),
                                   [name](const AuditKindName& k) { return k.name == name; });
  // An unknown name comes back as itself, so the view may point into the caller's own text.
  return found != kAuditKinds.end() ? found->label : name;
}

}  // namespace netcheck
