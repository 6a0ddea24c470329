#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/netaddr/cidr.h"

namespace netcheck {

// What the collector runs with, as the command line, the environment and the configuration file
// set it (collector/options.h reads them; collector/option_table.h says what each option sets).
struct CollectorOptions {
  std::string listenHost = "0.0.0.0";
  int listenPort = 8443;
  std::string tlsCert;  // both set: HTTPS; both empty: plain HTTP (behind a reverse proxy)
  std::string tlsKey;
  // The address people use, normalised to "https://host[:port]"; empty: not declared. It makes
  // cookies Secure and sends HSTS even when a proxy in front speaks plain HTTP to the collector,
  // and the download page's lines name it.
  std::string publicUrl;
  std::string db = "sqlite:./netcheck.db";
  std::vector<Cidr> trustedProxies;
  unsigned rateLimit = 120;    // submissions per minute per source address; 0: no limit
  unsigned dailyQuota = 2000;  // submissions per UTC day per source address; 0: no limit
  // Submissions per UTC day per IPv6 /48; none given: ten times dailyQuota. 0: no limit.
  std::optional<unsigned> dailyQuotaWide;
  std::vector<Cidr> quotaExempt;  // sources the daily quota never counts
  std::string carrierRanges;
  unsigned workers = 32;           // threads for the dashboard's database work and password checks
  unsigned maxConnections = 4000;  // open connections at once
  unsigned maxConnectionsPerAddress = 64;  // from one address (--trusted-proxy ones exempt)
  unsigned readTimeoutSeconds = 10;        // a connection idle this long is closed
  unsigned headTimeoutSeconds = 10;        // a whole request head must arrive within this
  unsigned bodyTimeoutSeconds = 30;        // the whole upload body must arrive within this
  unsigned queueMemoryMiB = 64;            // reports held for the writer at most, in MiB
  // Below this much free space on the database's disk the collector is unhealthy.
  std::uint64_t minFreeDiskBytes = std::uint64_t{1} << 30;
  // Reports received more than this many days ago are deleted; 0: every report is kept.
  unsigned keepDays = 0;
  // Dashboard: the administrator's password file (empty: generated at first start, its hash kept
  // in the database) and how long a login lasts without a request.
  std::string adminPasswordFile;
  unsigned sessionTimeoutMinutes = 30;
  // The IANA zone the dashboard shows times in; empty: China Standard Time (Asia/Shanghai).
  std::string timeZone;
  // The release folder that /get hands out (empty: no download page); it needs publicUrl.
  std::string downloads;
  // Whom the download page tells school staff to ask (empty: 区里的网络管理员).
  std::string contact;

  bool operator==(const CollectorOptions&) const = default;
};

}  // namespace netcheck
