#include "agent/dnsprobe/probe.h"

#include <ares.h>

#include <cstring>
#include <memory>
#include <optional>

#include "agent/dnsprobe/reply.h"
#include "agent/platform/dns_sockets.h"
#include "common/netaddr/netaddr.h"
#include "common/record/probe_answers.h"

namespace netcheck {
namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;

struct DialTarget {
  std::string text;  // "192.0.2.53:53", "[2001:db8::53]:53": the address as dialled
  std::optional<DnsServer> server;
  std::string error;  // why there is no server
};

// A server text without ":" is an IPv4 literal; with one it is bracketed whole, so it must be an
// IPv6 literal (a zone allowed). Anything else, such as "192.0.2.53:5353", gives no endpoint.
DialTarget dialTarget(const std::string& server, std::uint16_t port) {
  DialTarget target;
  const std::string port_text = std::to_string(port);
  DnsServer bound;
  bound.node.udp_port = port;
  bound.node.tcp_port = port;
  if (server.find(':') == std::string::npos) {
    target.text = server + ":" + port_text;
    const auto v4 = parseIPv4(server);
    if (!v4) {
      target.error = "invalid DNS server address";
      return target;
    }
    bound.node.family = AF_INET;
    std::memcpy(&bound.node.addr.addr4, v4->data(), 4);
    target.server = bound;
    return target;
  }
  target.text = "[" + server + "]:" + port_text;
  const auto v6 = parseScopedIPv6(server);
  if (!v6) {
    target.error = "invalid DNS server address";
    return target;
  }
  if (!v6->zone.empty()) {
    const auto index = zoneIndex(v6->zone);
    if (!index) {
      target.error = "unknown network interface " + v6->zone;
      return target;
    }
    bound.scopeId = *index;
  }
  bound.node.family = AF_INET6;
  std::memcpy(&bound.node.addr.addr6, v6->bytes.data(), 16);
  target.server = bound;
  return target;
}

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// One family's query: filled in by its callback, which c-ares calls exactly once.
struct FamilyQuery {
  int family = AF_INET;
  bool done = false;
  AddressReply reply;
};

// The reply buffer is `unsigned char*` in c-ares 1.18 and `const unsigned char*` in later
// releases; the template takes whichever the installed ares_callback names.
template <typename Byte>
void onReply(void* arg, int status, int /*timeouts*/, Byte* answer, int length) {
  auto* query = static_cast<FamilyQuery*>(arg);
  query->done = true;
  if (status != ARES_SUCCESS) {
    query->reply.status = status;
    return;
  }
  query->reply = parseAddressReply(query->family, answer, static_cast<std::size_t>(length));
}

// A channel that reads no system configuration: every field that c-ares would otherwise take
// from resolv.conf, the environment or the hosts file is set here.
int openChannel(Channel& channel, const DnsServer& server, const DnsClientLimits& limits) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return library;
  }
  ares_options options{};
  int mask = 0;
  // UDP only: a truncated answer is used as it is. NOCHECKRESP hands SERVFAIL and REFUSED to the
  // query callback as their own codes instead of trying the next server.
  options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOCHECKRESP;
  mask |= ARES_OPT_FLAGS;
  options.timeout = static_cast<int>(limits.first_try_timeout.count());
  mask |= ARES_OPT_TIMEOUTMS;
  options.tries = limits.tries;
  mask |= ARES_OPT_TRIES;
  options.ndots = 1;
  mask |= ARES_OPT_NDOTS;
  options.nservers = 0;  // set below, with its port
  mask |= ARES_OPT_SERVERS;
  options.ndomains = 0;
  mask |= ARES_OPT_DOMAINS;
  char lookups[] = "b";
  options.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  options.nsort = 0;
  mask |= ARES_OPT_SORTLIST;
  mask |= ARES_OPT_NOROTATE;
  options.udp_port = static_cast<unsigned short>(server.node.udp_port);
  options.tcp_port = static_cast<unsigned short>(server.node.tcp_port);
  mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
#ifdef ARES_OPT_MAXTIMEOUTMS
  // Newer c-ares scales the timeout of a try by the server's measured latency; keep the doubling
  // within the bound that the limits promise.
  options.maxtimeout = options.timeout * 2;
  mask |= ARES_OPT_MAXTIMEOUTMS;
#endif
  ares_channel raw = nullptr;
  if (const int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS) {
    return status;
  }
  channel.reset(raw);
  ares_addr_port_node node = server.node;
  node.next = nullptr;
  if (const int status = ares_set_servers_ports(raw, &node); status != ARES_SUCCESS) {
    return status;
  }
  ares_set_socket_functions(raw, &boundSocketFunctions(), const_cast<DnsServer*>(&server));
  return ARES_SUCCESS;
}

bool isNoAddress(int status) {
  return status == ARES_ENODATA || status == ARES_ENOTFOUND;
}

std::string causeOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
      return "server misbehaving";
    case ARES_EBADRESP:
      return "cannot parse DNS reply";
    default:
      return ares_strerror(status);
  }
}

// Neither family gave an address. A name that does not exist decides; otherwise a failure of
// the exchange (A first) says more than the other family's "no address".
int combinedStatus(int a, int aaaa) {
  if (a == ARES_ENOTFOUND || aaaa == ARES_ENOTFOUND) {
    return ARES_ENOTFOUND;
  }
  if (!isNoAddress(a)) {
    return a;
  }
  if (!isNoAddress(aaaa)) {
    return aaaa;
  }
  return ARES_ENODATA;
}

}  // namespace

std::string resolveDomainWithDNSOnPort(const std::string& domain, const std::string& server,
                                       std::uint16_t port, const DnsClientLimits& limits) {
  const DialTarget target = dialTarget(server, port);
  if (!target.server) {
    return formatProbeFailure(domain, target.text, target.error);
  }
  if (domain.find('\0') != std::string::npos) {
    return formatProbeFailure(domain, target.text, causeOf(ARES_EBADNAME));
  }
  // Declared before the channel, which calls back into them while it is destroyed.
  const DnsServer bound = *target.server;
  FamilyQuery a{AF_INET, false, {}};
  FamilyQuery aaaa{AF_INET6, false, {}};
  Channel channel;
  if (const int status = openChannel(channel, bound, limits); status != ARES_SUCCESS) {
    return formatProbeFailure(domain, target.text, causeOf(status));
  }
  // Both queries go out at once; each family's answers stay in the order of its reply.
  ares_query(channel.get(), domain.c_str(), kClassIn, kTypeA, onReply, &a);
  ares_query(channel.get(), domain.c_str(), kClassIn, kTypeAaaa, onReply, &aaaa);
  runChannel(channel.get(), [&a, &aaaa] { return a.done && aaaa.done; });
  channel.reset();

  std::vector<std::string> addresses = a.reply.addresses;
  addresses.insert(addresses.end(), aaaa.reply.addresses.begin(), aaaa.reply.addresses.end());
  if (addresses.empty()) {
    return formatProbeFailure(domain, target.text,
                              causeOf(combinedStatus(a.reply.status, aaaa.reply.status)));
  }
  return buildProbeAnswer(addresses);
}

std::string resolveDomainWithDNS(const std::string& domain, const std::string& server) {
  if (server.empty()) {
    return resolveDomain(domain);
  }
  return resolveDomainWithDNSOnPort(domain, server, kDnsPort);
}

}  // namespace netcheck
