/*
 * Wraps a cpp-httplib SSL server whose accept loop runs on its own thread. Every GET, POST, PUT
 * and DELETE goes through one dispatch lambda. It records the request and looks up the path's
 * handler in a single critical section under mutex_. It then calls the handler outside the lock,
 * so a handler sleeping in waitFor does not block handle(), requests() or other requests. stop()
 * sets stopped_, wakes every waitFor sleeper, stops the library server and joins the thread. Its
 * body runs at most once, and the destructor calls it.
 */
#include "testing/tls/https_test_server.h"

#include <zlib.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace netcheck::testing {

std::string RecordedRequest::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

HttpsTestServer::HttpsTestServer(const TestPki& pki)
    : server_(pki.certFile().c_str(), pki.keyFile().c_str()) {
  if (!server_.is_valid()) {
    throw std::runtime_error("HttpsTestServer: cannot load the certificate");
  }
  // Header names are lowered so tests can look them up in any case. The multimap keeps repeated
  // headers.
  const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    record.version = request.version;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The library adds the peer's and its own address as pseudo headers.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port") {
        continue;
      }
      record.headers.emplace(lower, value);
    }
    record.body = request.body;
    record.remotePort = request.remote_port;
    // The handler is copied under the lock, so a concurrent handle() that replaces this path
    // leaves the running copy untouched.
    Handler handler;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(record));
      const auto it = handlers_.find(request.path);
      if (it != handlers_.end()) {
        handler = it->second;
      }
    }
    if (handler) {
      handler(request, response);
    } else {
      setReply(response, 404, "not found\n");
    }
  };
  // ".*" matches every path, so routing is done by the handlers_ map rather than by the library.
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Delete(".*", dispatch);
  // Binding before listening gives the kernel-chosen port right away, before the listening thread
  // starts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("HttpsTestServer: cannot bind 127.0.0.1");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only ends a server that is already running, so wait for it to run.
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsTestServer::~HttpsTestServer() {
  stop();
}

void HttpsTestServer::handle(const std::string& path, Handler handler) {
  const std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::string HttpsTestServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Counts distinct client ports among the recorded requests, e.g. requests from ports 40001, 40001
// and 40002 give 2.
std::size_t HttpsTestServer::connectionCount() const {
  const std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const auto& request : requests_) {
    ports.insert(request.remotePort);
  }
  return ports.size();
}

bool HttpsTestServer::waitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns true as soon as stopped_ is set. The result is therefore
  // false when stopping cut the sleep short, and true when the full duration passed.
  return !stopping_.wait_for(lock, duration, [this] { return stopped_; });
}

void HttpsTestServer::stop() {
  {
    const std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop(), returns here without
    // touching the server again.
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  // Sleeping handlers are woken before the server is stopped, so none is still sleeping while the
  // listening thread is joined.
  stopping_.notify_all();
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void setReply(httplib::Response& response, int status, const std::string& body, bool gzip) {
  response.status = status;
  if (gzip) {
    response.set_header("Content-Encoding", "gzip");
    // The octet-stream type keeps the library from compressing the body again. The header tells
    // the client that the body is gzip.
    response.set_content(gzipCompress(body), "application/octet-stream");
  } else {
    response.set_content(body, "application/octet-stream");
  }
}

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  // windowBits 15 + 16 makes zlib write a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzipCompress: deflateInit2 failed");
  }
  // The buffer is sized from deflateBound for the whole input, so a single Z_FINISH call can
  // complete the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  // The output is trimmed to the bytes actually written, and deflateEnd runs before rc is checked,
  // so the stream is released on both paths.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("gzipCompress: deflate failed");
  }
  return out;
}

}  // namespace netcheck::testing
