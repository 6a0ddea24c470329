/*
 * Runs HTTP exchanges over libcurl with a shared connection, TLS-session and DNS cache, and
 * follows redirects itself so each hop gets its own proxy choice and timing. For each hop,
 * exchange builds a fresh easy handle and a Transfer, points the header, body, pre-request,
 * open-socket and progress callbacks at that Transfer, and performs the request. The callbacks
 * record the reply status, decide whether the body is delivered or discarded, and abort on the
 * connect, TLS and stall limits. Afterwards exchange reads the Transfer to fail, follow the next
 * location or return the reply, scrubbing proxy credentials from any printed error.
 */
#include "server/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

// Cap on requests in one chain, the first included: a tenth reply that still redirects fails,
// reported as 9 redirects followed.
constexpr int kMaxRequests = 10;
// A redirect reply's body is read and dropped up to this size so the connection can serve the
// next request; a larger one is cut off together with its connection.
constexpr std::size_t kMaxRedirectBody = std::size_t{64} * 1024;

// These deleters let unique_ptr release each libcurl object with its own cleanup call.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Only these statuses are followed, and only when the reply carried a Location header (see
// onHeader); any other status, 300 and 304 included, is returned as the final reply.
bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ASCII-only case folding, used to match header names, which HTTP compares without regard to case.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(text[i]) != lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

// Scheme, lower-case host (no brackets) and effective port of an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Parses with libcurl's URL API so host and port match what libcurl will connect to;
// CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none. If any of the three parts
// is missing, the whole split fails.
std::optional<UrlParts> splitUrl(const std::string& text) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  const auto get = [&](CURLUPart part, std::string& out, unsigned int flags) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK) {
      return false;
    }
    out = value;
    curl_free(value);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0) ||
      !get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT)) {
    return std::nullopt;
  }
  // An IPv6 literal comes back as [::1]; dropping the brackets lets host matching see the bare
  // address.
  if (parts.host.size() >= 2 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return parts;
}

// Removes the credentials of a proxy URL from a text that is about to be printed.
void scrubProxyCredentials(std::string& text, const std::string& proxy) {
  Url url(curl_url());
  if (!url || proxy.empty() ||
      curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), 0) != CURLUE_OK) {
    return;
  }
  // The password is replaced before the user name, so a user name contained in the password cannot
  // break up the longer match. Both the raw and the URL-decoded form of each are searched.
  for (const auto part : {CURLUPART_PASSWORD, CURLUPART_USER}) {
    for (const unsigned int flags : {0u, static_cast<unsigned int>(CURLU_URLDECODE)}) {
      char* value = nullptr;
      if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK) {
        continue;
      }
      const std::string secret = value;
      curl_free(value);
      if (secret.empty()) {
        continue;
      }
      for (auto pos = text.find(secret); pos != std::string::npos;
           pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
      }
    }
  }
}

// State of one request of a chain, shared with the libcurl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  // Header block in progress.
  long status = 0;
  // Reset by each new status line, so a Location header of an interim reply does not count for the
  // final one.
  bool hasLocation = false;
  // The reply whose headers completed.
  bool headersDone = false;
  // Frozen from status once a block with status 200 or higher ends.
  long replyStatus = 0;
  bool replyIsRedirect = false;
  // Body handling.
  bool bodyStarted = false;
  // Set when the body is not delivered. On its own it drains a redirect body up to
  // kMaxRedirectBody; together with stopped it marks a body refused by wantBody.
  bool discarding = false;
  bool stopped = false;  // we ended the reading ourselves
  // Bytes of a redirect body drained so far.
  std::size_t discarded = 0;
  // Connection set-up limits, checked from the progress callback.
  bool connected = false;  // TLS (if any) done and the request about to go out
  // When this request began; the connect limit counts from here.
  Clock::time_point start;
  // Sockets libcurl opened for this request, watched for the end of the TCP connect. A socket
  // closed meanwhile (a lost connect race) fails getpeername like one still connecting. No close
  // callback is set: libcurl keeps that with the connection, which outlives this request.
  std::vector<curl_socket_t> sockets;
  // Set by the first progress callback that finds a socket with a peer; the TLS limit counts from
  // here.
  std::optional<Clock::time_point> tcpConnectedAt;
  // Stall detection once connected: bytes moved so far and when that count last grew.
  curl_off_t moved = 0;
  // Header bytes count as movement too, so a reply whose headers arrive slowly is not taken for a
  // stall.
  curl_off_t headerBytes = 0;
  Clock::time_point lastProgress;
  HttpLimits limits;
  // Set by onProgress when it aborts; exchange prefers it over libcurl's own message.
  std::string abortReason;
};

// libcurl calls this for each header line, including the status lines of interim replies. A blank
// line ending a block with status 200 or higher freezes the reply. Example: 100 Continue, then 307
// with Location, gives replyStatus 307 and replyIsRedirect true. Returning anything other than the
// line's length would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.headerBytes += static_cast<curl_off_t>(line.size());
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // With no space after the version, status stays 0, which never counts as a final reply.
    t.status =
        space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    t.hasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t.status >= 200) {  // 1xx replies are followed by the real one
      t.headersDone = true;
      t.replyStatus = t.status;
      t.replyIsRedirect = isFollowedRedirect(t.status) && t.hasLocation;
    }
  } else if (startsWithIgnoreCase(line, "location:")) {
    t.hasLocation = true;
  }
  return size * count;
}

// Whether libcurl has already received the whole body, so that accepting the rest keeps the
// connection for the next request instead of waiting.
bool bodyAlreadyComplete(CURL* easy) {
  // The length stays -1 when it is unknown (chunked, or no Content-Length), and then the body
  // never counts as complete.
  curl_off_t length = -1;
  curl_off_t received = 0;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
  return length >= 0 && received >= length;
}

// The first call decides the body's fate from the reply frozen by onHeader. Returning 0 instead of
// n ends the transfer with a write error, which exchange tolerates when stopped is set. Returning
// n once libcurl already holds the whole body lets the transfer finish and keep the connection.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.bodyStarted) {
    t.bodyStarted = true;
    if (t.replyIsRedirect) {
      t.discarding = true;
    } else if (t.request->wantBody && !t.request->wantBody(t.replyStatus)) {
      t.discarding = true;
      t.stopped = true;
    }
  }
  if (t.discarding) {
    if (t.stopped) {
      return bodyAlreadyComplete(t.easy) ? n : 0;
    }
    t.discarded += n;
    // Example: a 70 KiB redirect body crosses 64 KiB on some piece; that piece returns 0, the
    // transfer ends with a write error and its connection is dropped.
    return t.discarded <= kMaxRedirectBody ? n : 0;
  }
  if (t.stopped) {
    return bodyAlreadyComplete(t.easy) ? n : 0;
  }
  // When onBody returns false, delivery stops; the piece still counts as consumed only if the body
  // is already complete.
  if (t.request->onBody && !t.request->onBody(std::string_view(data, n))) {
    t.stopped = true;
    return bodyAlreadyComplete(t.easy) ? n : 0;
  }
  return n;
}

// libcurl calls this when the connection, with TLS if any, is ready and the request is about to be
// sent. From then on onProgress checks only the stall limit, counting from this moment.
int onPrereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.lastProgress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Enforces the two set-up limits separately (libcurl has one connect timeout covering both) and,
// once connected, the limit on a stalled exchange. libcurl calls this at least once a second.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.connected) {
    // Example with a 5 s stall limit: if downloaded, uploaded and header bytes add up to the same
    // count on every call for more than 5 s after lastProgress, the transfer is aborted.
    const curl_off_t moved = downloaded + uploaded + t.headerBytes;
    const auto now = Clock::now();
    if (moved != t.moved) {
      t.moved = moved;
      t.lastProgress = now;
    } else if (t.limits.stall.count() > 0 && now - t.lastProgress > t.limits.stall) {
      t.abortReason =
          "No data sent or received for " + std::to_string(t.limits.stall.count()) + " seconds";
      // A nonzero return makes libcurl abort the transfer; abortReason carries the message
      // exchange will print.
      return 1;
    }
    return 0;
  }
  const auto now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.start);
  if (!t.tcpConnectedAt) {
    // libcurl reports the TCP connect only together with the TLS handshake, so look at the
    // sockets: one with a peer has connected.
    for (const curl_socket_t fd : t.sockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // getpeername succeeds only on a connected socket, so the first success marks the TCP
      // connect.
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        t.tcpConnectedAt = now;
        break;
      }
    }
  }
  if (!t.tcpConnectedAt) {
    // Example: with a 30 s connect limit and no socket connected after 30.2 s, the transfer aborts
    // with the elapsed milliseconds in the message.
    if (t.limits.connect.count() > 0 && elapsed > t.limits.connect) {
      t.abortReason =
          "Connection timed out after " + std::to_string(elapsed.count()) + " milliseconds";
      return 1;
    }
    return 0;
  }
  const auto sinceTcp =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.tcpConnectedAt);
  // Until onPrereq sets connected, the time since the TCP connect counts as handshake, and that
  // includes setting up a proxy tunnel.
  if (t.limits.tlsHandshake.count() > 0 && sinceTcp > t.limits.tlsHandshake) {
    t.abortReason =
        "TLS handshake timed out after " + std::to_string(sinceTcp.count()) + " milliseconds";
    return 1;
  }
  return 0;
}

// Opens the socket libcurl asked for and records it so onProgress can watch its connect; a failed
// socket is handed back for libcurl to report.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) {
    static_cast<Transfer*>(user)->sockets.push_back(fd);
  }
  return fd;
}

// libcurl reads 0 as no timeout, so a limit is never passed below 1 ms.
long toCurlMillis(std::chrono::milliseconds value) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
}

}  // namespace

// Holds the share handle, which is left null when global init or share creation fails; every
// exchange then fails at set-up.
struct HttpSession::Impl {
  std::unique_ptr<CURLSH, ShareDeleter> share;
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  // A function-local static, so global init runs once per process, on the first session
  // constructed; if it fails, share stays empty.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) {
    return;
  }
  impl_->share.reset(curl_share_init());
  if (impl_->share) {
    // One thread uses a session at a time, so the share needs no lock functions.
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
}

HttpSession::~HttpSession() = default;

HttpSession& HttpSession::process() {
  // Constructed on first use and kept until the process exits.
  static HttpSession session;
  return session;
}

// Lower-cases every letter after the first, so POST prints as Post and GET as Get.
std::string printedMethod(std::string_view method) {
  std::string out;
  for (const char c : method) {
    out.push_back(out.empty() || c < 'A' || c > 'Z' ? c : static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

// Each loop pass sends one request of the chain with a fresh easy handle, and the shared caches
// let a later hop reuse an earlier connection. The total deadline is fixed once, before the loop,
// so all redirects draw on one budget.
HttpResult HttpSession::exchange(const HttpRequest& request, const HttpClientOptions& options) {
  HttpResult result;
  const ProxyEnvironment proxies =
      options.proxies ? *options.proxies : ProxyEnvironment::fromEnvironment();
  // Only read when total is nonzero.
  const auto deadline = Clock::now() + options.limits.total;
  std::string url = request.url;
  // Becomes false after a 301, 302 or 303 and stays false for every later hop.
  bool withBody = request.method == "POST";

  // Builds the failure result, naming the URL of the request that failed, with its user info
  // stripped.
  const auto fail = [&](const std::string& address, std::string cause, const std::string& proxy) {
    scrubProxyCredentials(cause, proxy);
    result.replied = false;
    result.error = printedMethod(request.method) + " \"" + stripUserInfo(address) + "\": " + cause;
    return result;
  };

  for (;;) {
    const auto parts = splitUrl(url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
      return fail(url, "unsupported or malformed URL", {});
    }
    // Chosen for each hop, as a redirect may change the scheme or the host.
    const std::string proxy = chooseProxy(parts->scheme, parts->host, parts->port, proxies);

    Easy easy(curl_easy_init());
    if (!easy || !impl_->share) {
      return fail(url, "cannot initialize the HTTP client", proxy);
    }
    CURL* h = easy.get();
    Transfer t;
    t.easy = h;
    t.request = &request;
    t.limits = options.limits;
    t.start = Clock::now();

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Slist headers;
    // curl_slist_append returns the list head, or null while leaving the old list intact; release
    // before reset keeps the unique_ptr from freeing nodes the returned head still links.
    const auto addHeader = [&](const char* line) {
      curl_slist* grown = curl_slist_append(headers.get(), line);
      if (grown != nullptr) {
        static_cast<void>(headers.release());
        headers.reset(grown);
      }
    };
    // A header with nothing after the colon makes libcurl leave it out; removing Expect avoids the
    // 100-continue wait on large POST bodies.
    addHeader("Accept:");
    addHeader("Expect:");
    std::string contentType;
    if (withBody) {
      contentType = "Content-Type: " + request.contentType;
      addHeader(contentType.c_str());
    }

    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share.get());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // The loop follows redirects itself so each hop gets its own proxy, timeout and method.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
      // Clearing CAPATH keeps a built-in directory from adding roots, so only caFile is trusted.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // The proxy is ours to decide: an empty value keeps libcurl from reading the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // An empty no-proxy list gives libcurl no exclusions of its own; chooseProxy has already
    // decided.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (withBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl reads the body in place, and request.body stays alive because request is held for
      // the whole call.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    // libcurl's connect timeout covers both set-up phases, so it gets their sum as an outer bound
    // while onProgress enforces each phase. Example: 30 s plus 10 s gives 40 s, lowered to the
    // time left when less remains.
    auto setup = options.limits.connect + options.limits.tlsHandshake;
    if (options.limits.total.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(url,
                    "Operation timed out after " + std::to_string(options.limits.total.count()) +
                        " milliseconds",
                    proxy);
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toCurlMillis(left));
      setup = std::min(setup, left);
    }
    if (setup.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toCurlMillis(setup));
    }

    // Counted before the request runs, so a failed request counts too and the redirect cap sees
    // this hop.
    ++result.requests;
    const CURLcode code = curl_easy_perform(h);

    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    result.newConnections += connects;
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // Any reply other than HTTP/2 is reported as 1.
    result.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;

    // An abort reason from onProgress comes first, then libcurl's detailed error buffer, then the
    // generic text for the code.
    std::string cause = !t.abortReason.empty()   ? t.abortReason
                        : errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                 : std::string(curl_easy_strerror(code));
    // Without a complete final header block there is no reply to report, whatever libcurl
    // returned.
    if (!t.headersDone) {
      return fail(url, cause, proxy);
    }
    if (t.replyIsRedirect) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      // A redirect for which libcurl gives no next URL falls through and is returned as the reply.
      if (next != nullptr) {
        // requests already counts this hop: a redirect after the 10th request fails and is
        // reported as 9 followed.
        if (result.requests >= kMaxRequests) {
          return fail(url, "Maximum (" + std::to_string(kMaxRequests - 1) + ") redirects followed",
                      proxy);
        }
        if (t.replyStatus == 301 || t.replyStatus == 302 || t.replyStatus == 303) {
          withBody = false;
        }
        url = next;
        continue;
      }
    }
    result.replied = true;
    result.status = t.replyStatus;
    // A write error caused by stopping the body on purpose is not a failure; any other error after
    // the headers marks the body as failed.
    if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) {
      scrubProxyCredentials(cause, proxy);
      result.bodyFailed = true;
      result.error = cause;
    }
    return result;
  }
}

}  // namespace netcheck
