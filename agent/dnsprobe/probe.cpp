#include "agent/dnsprobe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ares.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/dnsprobe/reply.h"
#include "common/netaddr/netaddr.h"

namespace netcheck {
namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr std::string_view kFailurePrefix = "解析失败: ";

// The one endpoint that every exchange of a lookup goes to, whatever server c-ares names.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  ares_addr_port_node server{};  // the same address, as c-ares is told about it
};

struct DialTarget {
  std::string text;  // "192.0.2.53:53", "[2001:db8::53]:53": the address as dialled
  std::optional<Endpoint> endpoint;
  std::string error;  // why there is no endpoint
};

std::optional<unsigned> zoneIndex(const std::string& zone) {
  if (const unsigned index = if_nametoindex(zone.c_str()); index != 0) {
    return index;
  }
  // A numeric zone is an interface index.
  char* end = nullptr;
  const unsigned long value = std::strtoul(zone.c_str(), &end, 10);
  if (!zone.empty() && *end == '\0' && zone[0] >= '0' && zone[0] <= '9' && value != 0 &&
      value <= 0xffffffffUL) {
    return static_cast<unsigned>(value);
  }
  return std::nullopt;
}

// A server text without ":" is an IPv4 literal; with one it is bracketed whole, so it must be an
// IPv6 literal (a zone allowed). Anything else, such as "192.0.2.53:5353", gives no endpoint.
DialTarget dialTarget(const std::string& server, std::uint16_t port) {
  DialTarget target;
  const std::string port_text = std::to_string(port);
  if (server.find(':') == std::string::npos) {
    target.text = server + ":" + port_text;
    const auto v4 = parseIPv4(server);
    if (!v4) {
      target.error = "invalid DNS server address";
      return target;
    }
    Endpoint endpoint;
    auto* sin = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    endpoint.length = sizeof(sockaddr_in);
    endpoint.server.family = AF_INET;
    std::memcpy(&endpoint.server.addr.addr4, v4->data(), 4);
    endpoint.server.udp_port = port;
    endpoint.server.tcp_port = port;
    target.endpoint = endpoint;
    return target;
  }
  target.text = "[" + server + "]:" + port_text;
  const auto v6 = parseScopedIPv6(server);
  if (!v6) {
    target.error = "invalid DNS server address";
    return target;
  }
  Endpoint endpoint;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, v6->bytes.data(), 16);
  if (!v6->zone.empty()) {
    const auto index = zoneIndex(v6->zone);
    if (!index) {
      target.error = "unknown network interface " + v6->zone;
      return target;
    }
    sin6->sin6_scope_id = *index;
  }
  endpoint.length = sizeof(sockaddr_in6);
  endpoint.server.family = AF_INET6;
  std::memcpy(&endpoint.server.addr.addr6, v6->bytes.data(), 16);
  endpoint.server.udp_port = port;
  endpoint.server.tcp_port = port;
  target.endpoint = endpoint;
  return target;
}

// Socket functions handed to c-ares: the probe's dial. Only UDP sockets are ever made, and every
// connect goes to the bound endpoint, so no exchange can leave on TCP or to another server.
ares_socket_t openSocket(int /*family*/, int type, int /*protocol*/, void* data) {
  const auto* endpoint = static_cast<const Endpoint*>(data);
  if (type != SOCK_DGRAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  const int fd = ::socket(endpoint->address.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) {
    return ARES_SOCKET_BAD;
  }
  // c-ares leaves every socket option to the owner of the socket functions.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void* /*data*/) {
  return ::close(fd);
}

int connectSocket(ares_socket_t fd, const sockaddr* /*address*/, ares_socklen_t /*length*/,
                  void* data) {
  const auto* endpoint = static_cast<const Endpoint*>(data);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags,
                         sockaddr* address, ares_socklen_t* address_length, void* /*data*/) {
  return ::recvfrom(fd, buffer, length, flags, address, address_length);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* /*data*/) {
  return ::writev(fd, parts, count);
}

constexpr ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket,
                                                    receiveFrom, sendVector};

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
int openChannel(Channel& channel, const Endpoint& endpoint, const DnsClientLimits& limits) {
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
  options.udp_port = static_cast<unsigned short>(endpoint.server.udp_port);
  options.tcp_port = static_cast<unsigned short>(endpoint.server.tcp_port);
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
  ares_addr_port_node server = endpoint.server;
  server.next = nullptr;
  if (const int status = ares_set_servers_ports(raw, &server); status != ARES_SUCCESS) {
    return status;
  }
  ares_set_socket_functions(raw, &kSocketFunctions, const_cast<Endpoint*>(&endpoint));
  return ARES_SUCCESS;
}

// Runs the channel until both queries have called back.
void runUntilDone(ares_channel channel, const FamilyQuery& a, const FamilyQuery& aaaa) {
  while (!a.done || !aaaa.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) {
        continue;
      }
      fds[count].fd = sockets[i];
      fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      fds[count].revents = 0;
      ++count;
    }
    timeval wait{};
    const timeval* next = ares_timeout(channel, nullptr, &wait);
    if (count == 0 && next == nullptr) {
      ares_cancel(channel);  // nothing left to wait for: cannot happen with queries pending
      break;
    }
    const int timeout_ms =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ares_cancel(channel);
      break;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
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

std::string failure(const std::string& domain, const std::string& server,
                    const std::string& cause) {
  std::string text(kFailurePrefix);
  text += "lookup " + domain + " on " + server + ": " + cause;
  return text;
}

}  // namespace

std::string resolveDomainWithDNSOnPort(const std::string& domain, const std::string& server,
                                       std::uint16_t port, const DnsClientLimits& limits) {
  const DialTarget target = dialTarget(server, port);
  if (!target.endpoint) {
    return failure(domain, target.text, target.error);
  }
  if (domain.find('\0') != std::string::npos) {
    return failure(domain, target.text, causeOf(ARES_EBADNAME));
  }
  // Declared before the channel, which calls back into them while it is destroyed.
  const Endpoint endpoint = *target.endpoint;
  FamilyQuery a{AF_INET, false, {}};
  FamilyQuery aaaa{AF_INET6, false, {}};
  Channel channel;
  if (const int status = openChannel(channel, endpoint, limits); status != ARES_SUCCESS) {
    return failure(domain, target.text, causeOf(status));
  }
  // Both queries go out at once; each family's answers stay in the order of its reply.
  ares_query(channel.get(), domain.c_str(), kClassIn, kTypeA, onReply, &a);
  ares_query(channel.get(), domain.c_str(), kClassIn, kTypeAaaa, onReply, &aaaa);
  runUntilDone(channel.get(), a, aaaa);
  channel.reset();

  std::vector<std::string> addresses = a.reply.addresses;
  addresses.insert(addresses.end(), aaaa.reply.addresses.begin(), aaaa.reply.addresses.end());
  if (addresses.empty()) {
    return failure(domain, target.text, causeOf(combinedStatus(a.reply.status, aaaa.reply.status)));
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
