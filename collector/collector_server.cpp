#include "collector/collector_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "collector/connection_close.h"
#include "collector/dashboard/dashboard.h"
#include "collector/submission.h"

namespace netcheck {
namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kWrongTypeMessage = "请求格式错误：Content-Type 须为 application/json";

// Waiting longer than this for the commit answers 503; the agent's user can simply run it again.
constexpr std::chrono::seconds kCommitWait{15};

void reject(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message, kTextType);
}

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string mediaType(const std::string& value) {
  std::string type = value.substr(0, value.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string()
                                    : lowerAscii(type.substr(first, last - first + 1));
}

std::string forwardedFor(const httplib::Request& req) {
  std::string joined;
  const std::size_t count = req.get_header_value_count("X-Forwarded-For");
  for (std::size_t i = 0; i < count; ++i) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += req.get_header_value("X-Forwarded-For", i);
  }
  return joined;
}

std::string defaultMessage(int status) {
  switch (status) {
    case 400:
      return "请求无效";
    case 404:
      return "未找到该地址";
    case 408:
      return "请求超时";
    case 413:
      return "上报内容过大（上限 1 MiB）";
    case 414:
      return "请求地址过长";
    default:
      return status >= 500 ? "服务器内部错误，请稍后重试" : "请求被拒绝";
  }
}

// The library listens with a backlog of 5: a burst of new connections (a region's schools at
// once) would see SYNs dropped and retried a second later. Listening again on the bound socket
// only raises the backlog.
struct ListenSocket : httplib::Server {
  static void raiseBacklog(httplib::Server& server) {
    const int fd = server.*(&ListenSocket::svr_sock_);
    if (fd >= 0) {
      ::listen(fd, SOMAXCONN);
    }
  }
};

}  // namespace

CollectorServer::CollectorServer(const CollectorOptions& options,
                                 std::unique_ptr<ReportStore> store,
                                 std::optional<CarrierRanges> ranges)
    : options_(options),
      store_(std::move(store)),
      ranges_(std::move(ranges)),
      limiter_(options.rateLimit),
      writer_(std::make_unique<BatchWriter>(*store_, BatchWriter::Options{})) {}

CollectorServer::~CollectorServer() {
  if (http_) {
    http_->stop();
  }
  writer_->stop();
}

std::unique_ptr<CollectorServer> CollectorServer::create(const CollectorOptions& options,
                                                         std::unique_ptr<ReportStore> store,
                                                         std::optional<CarrierRanges> ranges,
                                                         std::string& error) {
  std::unique_ptr<CollectorServer> server(
      new CollectorServer(options, std::move(store), std::move(ranges)));
  if (!options.tlsCert.empty()) {
    server->http_ =
        std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
  } else {
    server->http_ = std::make_unique<httplib::Server>();
  }
  if (!server->http_->is_valid()) {
    error = "cannot use the TLS certificate " + options.tlsCert + " with the key " + options.tlsKey;
    return nullptr;
  }
  // The administrators' pages, on a database connection of their own.
  std::string dashboardProblem;
  auto dashboardStore = server->store_->openDashboardStore(dashboardProblem);
  if (!dashboardStore) {
    std::fprintf(stderr, "netcheck-collector: dashboard unavailable: %s\n",
                 dashboardProblem.c_str());
  }
  server->dashboard_ =
      Dashboard::create(std::move(dashboardStore), dashboardSettingsFor(options), error);
  if (!server->dashboard_) {
    return nullptr;
  }
  server->installHandlers();
  if (options.listenPort == 0) {
    server->port_ = server->http_->bind_to_any_port(options.listenHost);
  } else if (server->http_->bind_to_port(options.listenHost, options.listenPort)) {
    server->port_ = options.listenPort;
  } else {
    server->port_ = -1;
  }
  if (server->port_ <= 0) {
    error = "cannot listen on " + options.listenHost + ":" + std::to_string(options.listenPort);
    return nullptr;
  }
  ListenSocket::raiseBacklog(*server->http_);
  return server;
}

std::string CollectorServer::url() const {
  const bool v6 = options_.listenHost.find(':') != std::string::npos;
  return std::string(options_.tlsCert.empty() ? "http://" : "https://") +
         (v6 ? "[" + options_.listenHost + "]" : options_.listenHost) + ":" + std::to_string(port_);
}

void CollectorServer::run() {
  http_->listen_after_bind();
  // The workers have all returned: every request was answered. Commit what is still queued.
  writer_->stop();
}

void CollectorServer::stop() {
  http_->stop();
}

std::string CollectorServer::takeGeneratedAdminPassword() {
  return dashboard_->takeGeneratedPassword();
}

void CollectorServer::installHandlers() {
  auto& http = *http_;
  const unsigned workers = options_.workers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http.set_read_timeout(options_.readTimeoutSeconds, 0);
  http.set_write_timeout(10, 0);
  http.set_keep_alive_timeout(5);
  http.set_keep_alive_max_count(1000);
  http.set_payload_max_length(kMaxDrainBytes);
  // A reply goes out in two writes (head, body); without this the body waits for the client's
  // delayed acknowledgement of the head, some 40 ms per request.
  http.set_tcp_nodelay(true);

  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
          res.set_content(defaultMessage(res.status), kTextType);
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Runs after a reply is written: only then may the connection's reading side be shut.
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") {
      closeAfterReply(req, port_);
    }
  });

  http.Get("/api/ip", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body = "{\"ip\":";
    appendJsonString(body,
                     clientAddress(req.remote_addr, forwardedFor(req), options_.trustedProxies));
    body += "}";
    res.set_content(body, kJsonType);
  });

  http.Post("/api/client_submit", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    const std::string source =
        clientAddress(req.remote_addr, forwardedFor(req), options_.trustedProxies);
    // A refusal that leaves body bytes unread ends the connection, or they would be read as the
    // next request.
    auto refuseAndClose = [&](int status, const std::string& message) {
      reject(res, status, message);
      res.set_header("Connection", "close");  // acted on once written, by the logger below
    };
    const std::string type = mediaType(req.get_header_value("Content-Type"));
    if (type.starts_with("multipart/")) {
      // The library would parse the parts itself; such a body is never a report.
      refuseAndClose(415, kWrongTypeMessage);
      return;
    }
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > kMaxDrainBytes) {
      refuseAndClose(413, defaultMessage(413));
      return;
    }

    // The body is read to its end even when it will be refused, so that the reply reaches a client
    // that sends everything before it reads, and the connection stays usable. Only the first
    // kMaxBodyBytes are kept.
    std::string body;
    std::size_t received = 0;
    bool tooSlow = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.bodyTimeoutSeconds);
    const bool complete = reader([&](const char* data, std::size_t length) {
      received += length;
      if (std::chrono::steady_clock::now() > deadline) {
        tooSlow = true;
        return false;
      }
      if (received <= kMaxBodyBytes) {
        body.append(data, length);
      }
      return received <= kMaxDrainBytes;
    });
    if (received > kMaxDrainBytes) {
      refuseAndClose(413, defaultMessage(413));
      return;
    }
    if (tooSlow || !complete) {
      refuseAndClose(408, "上传超时或中断，请重试");
      return;
    }
    if (!limiter_.allow(source)) {
      reject(res, 429, "提交过于频繁，请稍后再试");
      return;
    }
    if (type != kJsonType) {
      reject(res, 415, kWrongTypeMessage);
      return;
    }
    if (received > kMaxBodyBytes) {
      reject(res, 413, defaultMessage(413));
      return;
    }

    auto parsed = parseSubmission(body);
    if (auto* fault = std::get_if<SubmissionError>(&parsed)) {
      reject(res, 400, "上报内容无效：" + fault->message);
      return;
    }
    ReportRow row;
    row.report = std::move(std::get<Submission>(parsed));
    row.analysis = analyzeSubmission(row.report, source, ranges_ ? &*ranges_ : nullptr);
    row.rawBody = std::move(body);
    row.receivedAt = utcTimestampNow();
    row.sourceIp = source;
    row.userAgent = req.get_header_value("User-Agent");

    const auto outcome = writer_->submit(std::move(row), kCommitWait);
    if (!outcome.id) {
      std::fprintf(stderr, "netcheck-collector: report from %s not stored: %s\n", source.c_str(),
                   outcome.error.c_str());
      reject(res, 503, "服务器暂时无法保存报告，请稍后重试");
      return;
    }
    res.set_content("{\"id\":" + std::to_string(*outcome.id) + "}", kJsonType);
  });

  dashboard_->install(http);
}

}  // namespace netcheck
