#include "agent/collection_client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "agent/collection_client/curl_compat.h"
#include "agent/collection_client/http_transfer.h"
#include "agent/platform/tls_trust.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr int kMaxRequests = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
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

// Scheme, lower-case host (no brackets) and effective port of an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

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
  if (parts.host.size() >= 2 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.host = asciiLower(parts.host);
  return parts;
}

long toCurlMillis(std::chrono::milliseconds value) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
}

// What the call's handle points to while it lives: declared before the handle, so that it
// outlives the handle's cleanup (which closes the connections and may still write an error).
struct CallState {
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Slist headers;
};

Slist requestHeaders(const std::string* contentTypeLine) {
  Slist headers;
  // On failure curl_slist_append returns null and leaves the list it was given as it was.
  const auto add = [&](const char* line) {
    curl_slist* const list = headers.release();
    curl_slist* const grown = curl_slist_append(list, line);
    headers.reset(grown != nullptr ? grown : list);
  };
  add("Accept:");
  add("Expect:");
  if (contentTypeLine != nullptr) {
    add(contentTypeLine->c_str());
  }
  return headers;
}

// The options of one request of the chain, all set again on the call's one handle for each
// request (the handle keeps its connections, TLS sessions and DNS cache from one to the next).
struct RequestSetup {
  const std::string& url;
  const std::string& proxy;
  bool withBody;
  const std::string& contentTypeLine;  // "Content-Type: ...", sent with a body
};

// False when the handle cannot be limited to http and https, or the server's certificate could
// not be checked where the agent must check it itself.
bool configure(CURL* h, const RequestSetup& setup, CallState& state, const HttpRequest& request,
               const HttpClientOptions& options, const CurlFeatures& features) {
  Transfer& t = state.transfer;
  curl_easy_setopt(h, CURLOPT_URL, setup.url.c_str());
  if (!restrictToHttp(h, features)) {
    return false;
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  state.errorBuffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, state.errorBuffer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  state.headers = requestHeaders(setup.withBody ? &setup.contentTypeLine : nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, state.headers.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The proxy is ours to decide: an empty value keeps libcurl from reading the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, setup.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (setup.withBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, transferHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, transferBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  configureTlsTrust(h);
  t.pollConnection = !setPrereqCallback(h, features, transferConnected, &t);
  if (t.pollConnection && agentChecksServerTrust()) {
    return false;  // the certificate could not be checked before the request goes out
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, transferOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transferProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  return true;
}

}  // namespace

std::string printedMethod(std::string_view method) {
  std::string out;
  for (const char c : method) {
    out.push_back(out.empty() || c < 'A' || c > 'Z' ? c : static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

HttpResult httpExchange(const HttpRequest& request, const HttpClientOptions& options) {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  const CurlFeatures features =
      options.asOldLibcurl ? CurlFeatures::none() : CurlFeatures::ofLoadedLibrary();
  HttpResult result;
  const ProxyEnvironment proxies =
      options.proxies ? *options.proxies : ProxyEnvironment::fromEnvironment();
  const auto deadline = HttpClock::now() + options.limits.total;
  std::string url = request.url;
  bool withBody = request.method == "POST";
  const std::string contentTypeLine = "Content-Type: " + request.contentType;
  std::optional<HttpClock::time_point> chainConnectedAt;

  const auto fail = [&](const std::string& address, std::string cause, const std::string& proxy) {
    scrubProxyCredentials(cause, proxy);
    result.replied = false;
    result.error = printedMethod(request.method) + " \"" + stripUserInfo(address) + "\": " + cause;
    return result;
  };

  CallState state;
  // The call's one handle: destroying it closes every connection it opened.
  const Easy easy(initialized ? curl_easy_init() : nullptr);
  for (;;) {
    const auto parts = splitUrl(url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
      return fail(url, "unsupported or malformed URL", {});
    }
    const std::string proxy = chooseProxy(parts->scheme, parts->host, parts->port, proxies);
    if (!easy) {
      return fail(url, "cannot initialize the HTTP client", proxy);
    }
    CURL* h = easy.get();
    state.transfer = Transfer{};
    Transfer& t = state.transfer;
    t.easy = h;
    t.request = &request;
    t.limits = options.limits;
    t.start = HttpClock::now();
    t.chainConnectedAt = chainConnectedAt;
    if (parts->scheme == "https") {
      t.tlsHost = parts->host;
    }

    if (!configure(h, RequestSetup{url, proxy, withBody, contentTypeLine}, state, request, options,
                   features)) {
      return fail(url, "cannot initialize the HTTP client", proxy);
    }

    auto setUpLimit = options.limits.connect + options.limits.tlsHandshake;
    if (options.limits.total.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpClock::now());
      if (left.count() <= 0) {
        return fail(url,
                    "Operation timed out after " + std::to_string(options.limits.total.count()) +
                        " milliseconds",
                    proxy);
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toCurlMillis(left));
      setUpLimit = std::min(setUpLimit, left);
    }
    if (setUpLimit.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toCurlMillis(setUpLimit));
    }

    ++result.requests;
    const CURLcode code = curl_easy_perform(h);
    chainConnectedAt = t.chainConnectedAt;

    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    result.newConnections += connects;
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    result.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;

    const std::string cause = !t.abortReason.empty() ? t.abortReason
                              : state.errorBuffer[0] != '\0'
                                  ? std::string(state.errorBuffer)
                                  : std::string(curl_easy_strerror(code));
    if (t.reply == ReplyKind::kRedirect) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr) {
        if (result.requests >= kMaxRequests) {
          return fail(url, "Maximum (" + std::to_string(kMaxRequests - 1) + ") redirects followed",
                      proxy);
        }
        if (t.status == 301 || t.status == 302 || t.status == 303) {
          withBody = false;
        }
        url = next;
        continue;
      }
      // No address to go on to (or the reply broke off): this redirect reply ends the chain, with
      // the part of its body that was kept (at most kMaxRedirectBody bytes).
      t.becomeFinal(t.status);
      if (t.wanted && request.onBody) {
        request.onBody(t.redirectBody);
      }
    }
    if (t.reply != ReplyKind::kFinal) {
      return fail(url, cause, proxy);
    }
    result.replied = true;
    result.status = t.status;
    if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) {
      result.bodyFailed = true;
      result.error = cause;
      scrubProxyCredentials(result.error, proxy);
    }
    return result;
  }
}

}  // namespace netcheck
