/*
 * Runs the collector's HTTP(S) server on libmicrohttpd with a pool of epoll threads, whose
 * callbacks are static members of Impl that receive the Impl as their closure. start() reads the
 * TLS files, resolves the listen address, builds the shared RequestFlow settings and starts the
 * daemon. For each connection, connectionNotice keeps a ConnectionState in the socket context that
 * counts it against its address, registers its deadlines and installs the current TLS credentials.
 * access makes one RequestFlow per request on its first call and feeds it every later body piece;
 * completed deletes it. The inFlight count of live flows, guarded by flightMutex, lets waitIdle
 * wait for zero, while stopAccepting sets the closing flag that accessPolicy and each flow read.
 */
#include "collector/http/http_server.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "collector/http/address_limit.h"
#include "collector/http/body_decoding.h"
#include "collector/http/connection_deadlines.h"
#include "collector/http/request_flow.h"
#include "collector/http/tls_credentials.h"
#include "collector/http/worker_pool.h"
#include "collector/log/log.h"

namespace netcheck {
namespace {

// Blocking jobs waiting for a worker at most; more get 503 at once.
constexpr std::size_t kMaxQueuedJobs = 1024;
// Upper bound for the thread count chosen from the core count; a nonzero connectionThreads option
// is used as given, without this bound.
constexpr unsigned kMaxConnectionThreads = 16;

// The whole file as raw bytes, read in binary mode so that nothing is translated; nothing only
// when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets a unique_ptr free getaddrinfo's result list on every return path of start().
struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// What the server keeps about one connection, from its opening to its end.
struct ConnectionState {
  // Set only when limit.opened() counted the connection, so limit.closed() runs only for
  // connections that were counted.
  std::optional<IpAddress> counted;  // counted against its address's allowance
  // The certificate and key its handshake uses, held until it closes.
  std::shared_ptr<const TlsCredentials::Pair> credentials;
  // An entry owned by deadlines, given back through deadlines.closed() when the connection closes;
  // it stays null when the descriptor could not be read, and every deadline call first checks for
  // that.
  ConnectionDeadlines::Entry* deadline = nullptr;
  // The target of the request being read decoded to a NUL somewhere: as C text, its path or a
  // query value would end there ("/get/macos%00.zip" read as "/get/macos").
  bool nulInTarget = false;
};

// The ConnectionState that connectionNotice stored for this connection, or null when the library
// reports no socket context.
ConnectionState* stateOf(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

}  // namespace

// Everything the library's callbacks share; its address is their closure, so it has to outlive the
// daemon, and it does because the destructor stops the daemon before impl_ is freed.
struct HttpServer::Impl {
  // The limit, worker pool and deadlines come from the options here; the TLS material, the
  // settings and the daemon are filled in later by start().
  Impl(const HttpServerOptions& o, Router r)
      : options(o),
        router(std::move(r)),
        limit(o.maxConnectionsPerAddress, o.trustedProxies),
        workers(o.workers, kMaxQueuedJobs),
        deadlines(std::chrono::seconds(o.headTimeoutSeconds),
                  std::chrono::seconds(o.bodyTimeoutSeconds)) {}

  HttpServerOptions options;
  Router router;
  AddressLimit limit;
  WorkerPool workers;
  ConnectionDeadlines deadlines;
  std::string certPem;
  std::string keyPem;
  std::unique_ptr<TlsCredentials> credentials;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  bool tls = false;
  // Stays true until start() succeeds; log() prints only while it is set.
  std::atomic<bool> starting{true};
  // Set by stopAccepting() and read from the daemon's threads and, through settings.closing, by
  // each RequestFlow.
  std::atomic<bool> closing{false};

  std::mutex flightMutex;
  std::condition_variable flightDone;
  // The number of RequestFlow objects that access() has made and completed() has not yet deleted;
  // flightDone wakes waitIdle() when it reaches zero.
  std::size_t inFlight = 0;

  // Every setting points into this Impl, so it stays valid only as long as the Impl does.
  RequestFlow::Settings flowSettings() {
    RequestFlow::Settings out;
    out.router = &router;
    out.workers = &workers;
    out.trustedProxies = &options.trustedProxies;
    out.bodyTimeout = std::chrono::seconds(options.bodyTimeoutSeconds);
    out.maxBodyBytes = options.maxBodyBytes;
    out.maxDrainBytes = options.maxDrainBytes;
    // Over TLS the header is always sent; without TLS, only when the option asks for it.
    out.strictTransportSecurity = tls || options.strictTransportSecurity;
    out.closing = &closing;
    return out;
  }
  // Filled once in start() before the daemon exists, so the callbacks only ever read it.
  RequestFlow::Settings settings;

  // Once the server is closing, a new connection is closed as soon as it is accepted. (MHD's own
  // way to stop listening, MHD_quiesce_daemon, can abort the process in 0.9.75 with a pool of
  // epoll threads: a thread that wakes at that moment takes the listening socket out of its epoll
  // set first, and the second removal is a fatal error.)
  static MHD_Result accessPolicy(void* cls, const sockaddr* addr, socklen_t) {
    // A connection accepted after stopAccepting() is refused here before it is counted or given
    // any state.
    auto* self = static_cast<Impl*>(cls);
    if (self->closing.load()) {
      return MHD_NO;
    }
    const auto address = socketAddress(addr);
    // A connection whose address cannot be read is refused; otherwise limit.admits() decides.
    return address && self->limit.admits(*address) ? MHD_YES : MHD_NO;
  }

  // Counts the connection against its address, and gives a TLS connection the certificate and
  // key that are current now. The connection's state is kept in its socket context.
  static void connectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    // Runs once per connection before any request on it; the state is made even when the address
    // is unknown, so deadlines and credentials still apply.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto state = std::make_unique<ConnectionState>();
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      const auto address = info != nullptr ? socketAddress(info->client_addr) : std::nullopt;
      // Only an address that opened() reports as counted is remembered, so each later closed()
      // pairs with one successful opened().
      if (address && self->limit.opened(*address)) {
        state->counted = *address;
      }
      if (const auto* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        state->deadline = self->deadlines.opened(fd->connect_fd);
      }
      if (self->credentials) {
        // The session was made with the credentials of the server's start; these replace them
        // before the handshake begins.
        const auto* tls = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        state->credentials = self->credentials->current();
        if (tls != nullptr && tls->tls_session != nullptr) {
          gnutls_credentials_set(static_cast<gnutls_session_t>(tls->tls_session),
                                 GNUTLS_CRD_CERTIFICATE, state->credentials->handle());
        }
      }
      *socketContext = state.release();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext != nullptr) {
      // Taking ownership back frees the state when this branch ends; clearing the context means a
      // second close notice finds null and does nothing.
      std::unique_ptr<ConnectionState> state(static_cast<ConnectionState*>(*socketContext));
      *socketContext = nullptr;
      if (state->counted) {
        self->limit.closed(*state->counted);
      }
      if (state->deadline != nullptr) {
        self->deadlines.closed(state->deadline);
      }
    }
  }

  // Decodes the %HH escapes of a request's path and query as the library would, noting a NUL.
  static size_t unescape(void*, MHD_Connection* connection, char* text) {
    // MHD_http_unescape decodes in place and returns the new length; the text came in as a
    // NUL-terminated string, so any NUL inside that length came from a %00 escape.
    const size_t length = MHD_http_unescape(text);
    if (std::memchr(text, '\0', length) != nullptr) {
      // Without a socket context the flag has nowhere to go and is dropped.
      if (auto* state = stateOf(connection)) {
        state->nulInTarget = true;
      }
    }
    return length;
  }

  // The library calls this first with the request head, then once for each piece of body and once
  // more at the end; an empty request context marks the first call.
  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* uploadData,
                           size_t* uploadSize, void** requestContext) {
    auto* self = static_cast<Impl*>(cls);
    auto* state = stateOf(connection);
    auto* flow = static_cast<RequestFlow*>(*requestContext);
    MHD_Result result = MHD_YES;
    if (flow == nullptr) {
      {
        // Counted in the same step that stores the flow in the request context; completed()
        // decrements only for a non-null context, so the count stays balanced.
        std::lock_guard lock(self->flightMutex);
        ++self->inFlight;
      }
      if (state != nullptr && state->deadline != nullptr) {
        // The head has fully arrived by the first call, so its deadline entry is told now.
        self->deadlines.headRead(state->deadline);
      }
      flow = new RequestFlow(self->settings, connection, url, method);
      *requestContext = flow;
      // The flag belongs to this request's head; the connection's next request starts clean.
      const bool nulInTarget = state != nullptr && std::exchange(state->nulInTarget, false);
      result = flow->begin(nulInTarget);
    } else {
      result = flow->next(uploadData, uploadSize);
    }
    // Checked after every call, since a request without a body can be fully read on the very first
    // one.
    if (flow->requestRead() && state != nullptr && state->deadline != nullptr) {
      self->deadlines.bodyRead(state->deadline);
    }
    return result;
  }

  // The library calls this when a request ends, whether it was answered or aborted, so the
  // deadline entry is told even for a request that access() never saw.
  static void completed(void* cls, MHD_Connection* connection, void** requestContext,
                        MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    if (auto* state = stateOf(connection); state != nullptr && state->deadline != nullptr) {
      self->deadlines.replied(state->deadline);
    }
    // A null context means access() never ran for this request, so it was never counted in
    // inFlight.
    if (*requestContext == nullptr) {
      return;
    }
    delete static_cast<RequestFlow*>(*requestContext);
    *requestContext = nullptr;
    std::lock_guard lock(self->flightMutex);
    // Waiters are woken only when the count reaches zero, the one state waitIdle() waits for.
    if (--self->inFlight == 0) {
      self->flightDone.notify_all();
    }
  }

  // Only problems while starting are printed: later ones are about clients, and hostile clients
  // would fill the log.
  static void log(void* cls, const char* format, va_list arguments) {
    if (static_cast<Impl*>(cls)->starting.load()) {
      // vsnprintf cuts a longer message at 1023 bytes and always ends it with a NUL.
      std::array<char, 1024> text{};
      std::vsnprintf(text.data(), text.size(), format, arguments);
      logLine(LogPriority::kError, text.data());
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Members are destroyed only after this body, so callbacks that MHD_stop_daemon runs while closing
// connections still find the Impl.
HttpServer::~HttpServer() {
  impl_->workers.stop();
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
  }
}

std::unique_ptr<HttpServer> HttpServer::start(const HttpServerOptions& options, Router router,
                                              std::string& error) {
  auto impl = std::make_unique<Impl>(options, std::move(router));
  // TLS is chosen by the certificate path alone; the key is checked when it is read.
  impl->tls = !options.tlsCertFile.empty();
  if (impl->tls) {
    auto cert = readFile(options.tlsCertFile);
    auto key = readFile(options.tlsKeyFile);
    if (!cert || !key) {
      error = "cannot read the TLS certificate " + options.tlsCertFile + " or the key " +
              options.tlsKeyFile;
      return nullptr;
    }
    // The PEM text stays in the Impl because the daemon options point straight at these buffers.
    impl->certPem = std::move(*cert);
    impl->keyPem = std::move(*key);
    // The same files are loaded again into TlsCredentials, which gives each new connection its
    // pair and can be reloaded later.
    impl->credentials = TlsCredentials::load(options.tlsCertFile, options.tlsKeyFile, error);
    if (!impl->credentials) {
      return nullptr;
    }
  }
  // Built only now because its Strict-Transport-Security choice depends on tls.
  impl->settings = impl->flowSettings();

  // AF_UNSPEC with AI_PASSIVE lets host be an IPv4 address, an IPv6 address or a name; only the
  // first result is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  if (getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "cannot listen on " + options.host + ":" + service;
    return nullptr;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> listenAddress(found);

  unsigned threads = options.connectionThreads;
  if (threads == 0) {
    // For example, one core gives 2 threads, eight cores give 8, and 64 cores give 16.
    threads = std::clamp(std::thread::hardware_concurrency(), 2U, kMaxConnectionThreads);
  }
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // The daemon has to be told about IPv6 when the first resolved address is an IPv6 one.
  if (listenAddress->ai_family == AF_INET6) {
    flags |= MHD_USE_IPv6;
  }
  if (impl->tls) {
    flags |= MHD_USE_TLS;
  }
  // Raw pointer passed as each callback's closure; the Impl itself later moves into the HttpServer
  // unchanged, so the pointer stays valid.
  Impl* self = impl.get();
  // The TLS options, given only for TLS: an MHD_OPTION_END first ends the list at once.
  std::array<MHD_OptionItem, 4> tlsOptions = {{
      {impl->tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, impl->certPem.data()},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, impl->keyPem.data()},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
      {MHD_OPTION_END, 0, nullptr},
  }};
  // Strict-for-client makes the library refuse loosely formed requests, and the listen backlog is
  // the system's maximum.
  impl->daemon =
      MHD_start_daemon(flags, 0, &Impl::accessPolicy, self, &Impl::access, self,           //
                       MHD_OPTION_EXTERNAL_LOGGER, &Impl::log, self,                       //
                       MHD_OPTION_SOCK_ADDR, listenAddress->ai_addr,                       //
                       MHD_OPTION_THREAD_POOL_SIZE, threads,                               //
                       MHD_OPTION_CONNECTION_LIMIT, options.maxConnections,                //
                       MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds,          //
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connectionMemoryBytes,  //
                       MHD_OPTION_STRICT_FOR_CLIENT, 1,                                    //
                       MHD_OPTION_LISTEN_BACKLOG_SIZE, static_cast<unsigned>(SOMAXCONN),   //
                       MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, self,                //
                       MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionNotice, self,        //
                       MHD_OPTION_UNESCAPE_CALLBACK, &Impl::unescape, self,                //
                       MHD_OPTION_ARRAY, tlsOptions.data(), MHD_OPTION_END);
  // The library has its own copy of the key.
  std::fill(impl->keyPem.begin(), impl->keyPem.end(), '\0');
  // The message names the TLS files when TLS was asked for, since a bad certificate or key is a
  // likely cause there.
  if (impl->daemon == nullptr) {
    error = impl->tls ? "cannot serve HTTPS on " + options.host + ":" + service +
                            " with the certificate " + options.tlsCertFile + " and the key " +
                            options.tlsKeyFile
                      : "cannot listen on " + options.host + ":" + service;
    return nullptr;
  }
  // With port 0 the kernel picks a free port, so the bound port is read back, falling back to the
  // requested one if the query fails.
  const auto* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl->port = info != nullptr ? info->port : options.port;
  // From here on, library errors concern clients and are no longer logged.
  impl->starting = false;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
  return impl_->port;
}

bool HttpServer::tls() const {
  return impl_->tls;
}

bool HttpServer::reloadCertificate(std::string& error) {
  // Without credentials the server was started without TLS, so there is nothing to reload.
  if (!impl_->credentials) {
    error = "the server does not serve TLS";
    return false;
  }
  return impl_->credentials->reload(error);
}

void HttpServer::stopAccepting() {
  // Only sets the flag: accessPolicy() then refuses new connections, and flows read it through
  // their settings.
  impl_->closing = true;
}

void HttpServer::waitIdle(std::chrono::milliseconds limit) {
  // Stopping the workers first ends the blocking jobs; the wait then returns either when inFlight
  // reaches zero or when `limit` runs out, and the predicate guards against spurious wakeups.
  impl_->workers.stop();
  std::unique_lock lock(impl_->flightMutex);
  impl_->flightDone.wait_for(lock, limit, [this] { return impl_->inFlight == 0; });
}

std::string defaultMessage(int status) {
  switch (status) {
    case 400:
      return "请求无效";
    case 404:
      return "未找到该地址";
    case 405:
      return "不支持该请求方法";
    case 408:
      return "请求超时";
    case 413:
      return "上报内容过大（上限 256 KiB）";
    case 414:
      return "请求地址过长";
    case 415:
      return "不支持的内容编码";
    default:
      // Any other status from 500 up gets the server-error text, and every remaining status gets
      // the general refusal.
      return status >= 500 ? "服务器内部错误，请稍后重试" : "请求被拒绝";
  }
}

void plainReply(HttpResponse& response, int status, std::string message) {
  response.status = status;
  // setContent() replaces any Content-Type set before.
  response.setContent(std::move(message), "text/plain; charset=utf-8");
}

void pageSecurityHeaders(HttpResponse& response) {
  // setHeader() replaces headers of the same names, so calling this twice on one response adds no
  // duplicates.
  response.setHeader("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Referrer-Policy", "same-origin");
  response.setHeader("Cache-Control", "no-store");
}

}  // namespace netcheck
