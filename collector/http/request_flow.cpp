#include "collector/http/request_flow.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "collector/http/body_decoding.h"
#include "collector/http/form.h"
#include "collector/http/http_server.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr std::size_t kStreamBlock = std::size_t{64} * 1024;

MHD_Result collectPair(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                       size_t valueSize) {
  auto* out = static_cast<NameValues*>(cls);
  if (out->size() >= kMaxFormPairs * 4) {
    return MHD_NO;
  }
  out->emplace_back(std::string(key, keySize),
                    value != nullptr ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

struct FramingFault {
  int status;
  std::string message;
};

// Why the request's framing cannot be trusted or followed; nothing when it is sound. Two
// Content-Length headers, or one with Transfer-Encoding, could be read one way here and another
// way by a proxy in front: the body's end would be in doubt. So is it when chunked is not the
// last transfer coding (400); chunked is the only one understood (other codings before it: 501).
std::optional<FramingFault> framingFault(const HttpRequest& request) {
  std::size_t lengths = 0;
  std::string length;
  for (const auto& [name, value] : request.headers) {
    if (asciiIEquals(name, "Content-Length")) {
      ++lengths;
      length = value;
    }
  }
  if (lengths > 1) {
    return FramingFault{400, "请求无效：Content-Length 重复"};
  }
  if (lengths == 1 && request.hasHeader("Transfer-Encoding")) {
    return FramingFault{400, "请求无效：Content-Length 与 Transfer-Encoding 不能同时出现"};
  }
  if (lengths == 1 && (length.empty() || length.size() > 19 ||
                       length.find_first_not_of("0123456789") != std::string::npos)) {
    return FramingFault{400, "请求无效：Content-Length 不是数字"};
  }
  if (request.hasHeader("Transfer-Encoding")) {
    const std::string codings = request.joinedHeader("Transfer-Encoding");
    std::vector<std::string_view> list;
    for (std::size_t start = 0; start <= codings.size();) {
      const std::size_t comma = std::min(codings.find(',', start), codings.size());
      list.push_back(trimAsciiSpace(std::string_view(codings).substr(start, comma - start)));
      start = comma + 1;
    }
    const auto chunked = [](std::string_view coding) { return asciiIEquals(coding, "chunked"); };
    if (!chunked(list.back()) || std::any_of(list.begin(), list.end() - 1, chunked)) {
      return FramingFault{400, "请求无效：Transfer-Encoding 须以 chunked 结尾且只出现一次"};
    }
    if (list.size() > 1) {
      return FramingFault{501, "不支持的 Transfer-Encoding：" + codings};
    }
  }
  return std::nullopt;
}

// The path of a request target: a target in absolute form ("http://host/path", which a server
// must accept as well) names the same resource as its path alone.
std::string originForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && asciiIEquals(target.substr(0, scheme.size()), scheme)) {
      const auto slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string("/") : std::string(target.substr(slash));
    }
  }
  return std::string(target);
}

struct StreamState {
  BodySource source;
  std::string pending;
  std::size_t offset = 0;
  bool finished = false;
};

ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* state = static_cast<StreamState*>(cls);
  while (state->offset == state->pending.size()) {
    if (state->finished) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    state->pending.clear();
    state->offset = 0;
    if (!state->source(state->pending, state->finished)) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  const std::size_t n = std::min(max, state->pending.size() - state->offset);
  std::copy_n(state->pending.data() + state->offset, n, buffer);
  state->offset += n;
  return static_cast<ssize_t>(n);
}

void freeStream(void* cls) {
  delete static_cast<StreamState*>(cls);
}

}  // namespace

std::optional<IpAddress> socketAddress(const sockaddr* address) {
  IpAddress out;
  if (address != nullptr && address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    out.bytes[10] = 0xff;
    out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &v4.sin_addr, 4);
    return out;
  }
  if (address != nullptr && address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// The reply of a route that answers later. Whichever comes second, the reply or the
// suspension, brings the two together: the suspension is made under the same lock that the
// reply takes, so a reply can never resume a connection that is not yet suspended.
struct RequestFlow::Handoff {
  explicit Handoff(MHD_Connection* c) : connection(c) {}

  void deliver(HttpResponse response) {
    std::lock_guard lock(mutex);
    reply = std::move(response);
    if (suspended) {
      suspended = false;
      MHD_resume_connection(connection);
    }
  }

  std::mutex mutex;
  MHD_Connection* connection;
  std::optional<HttpResponse> reply;
  bool suspended = false;
};

RequestFlow::RequestFlow(const Settings& settings, MHD_Connection* connection, const char* url,
                         const char* method)
    : settings_(settings),
      connection_(connection),
      maxBodyBytes_(settings.maxBodyBytes),
      maxDrainBytes_(settings.maxBodyBytes) {
  request_.method = method;
  request_.path = originForm(url);
}

MHD_Result RequestFlow::begin(bool nulInTarget) {
  MHD_get_connection_values_n(connection_, MHD_HEADER_KIND, &collectPair, &request_.headers);
  MHD_get_connection_values_n(connection_, MHD_GET_ARGUMENT_KIND, &collectPair, &request_.query);
  const auto* info = MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (const auto peer = info != nullptr ? socketAddress(info->client_addr) : std::nullopt) {
    request_.peerAddress = formatIpAddress(*peer);
  }
  request_.clientAddress = clientAddress(
      request_.peerAddress, request_.joinedHeader("X-Forwarded-For"), *settings_.trustedProxies);
  deadline_ = std::chrono::steady_clock::now() + settings_.bodyTimeout;

  if (nulInTarget) {
    return refuse(400, "请求地址无效：含有编码的空字符（%00）");
  }
  if (auto fault = framingFault(request_)) {
    return refuse(fault->status, std::move(fault->message));
  }
  // A route may take a larger body than the server's default, for the requests it admits; it
  // is chosen here, before the body is read, so that the body is bounded as it arrives. Only a
  // request that a route vouches for (a logged-in administrator's) has a body over its bound read
  // to its end before the 413, for a client that reads nothing until it has sent everything;
  // anyone else is refused from the head, or as soon as the body passes its bound.
  const Router::Route* route = settings_.router->find(request_.method, request_.path);
  if (route != nullptr && route->bodyLimit.bytes > 0) {
    const auto& limit = route->bodyLimit;
    const bool vouched = limit.admits && limit.admits(request_);
    if (vouched || !limit.admits) {
      maxBodyBytes_ = limit.bytes;
      maxDrainBytes_ = maxBodyBytes_;
      tooLarge_ = limit.tooLarge ? &limit.tooLarge : nullptr;
    }
    if (vouched) {
      maxDrainBytes_ = std::max(settings_.maxDrainBytes, maxBodyBytes_);
    }
  }
  const std::string length = request_.header("Content-Length");
  if (!length.empty() && std::stoull(length) > maxDrainBytes_) {
    return refuseTooLarge();
  }
  return MHD_YES;
}

MHD_Result RequestFlow::next(const char* data, size_t* size) {
  if (replied_) {
    *size = 0;  // what follows a refusal sent early is dropped; the connection closes
    return MHD_YES;
  }
  if (handoff_) {
    return finish();
  }
  if (*size == 0) {
    if (refusal_) {
      HttpResponse refusal = std::move(*refusal_);
      refusal_.reset();
      return queue(std::move(refusal));
    }
    if (received_ > maxBodyBytes_) {
      return refuseTooLarge();
    }
    auto decoded = decodeBody(request_.header("Content-Encoding"), std::move(raw_), maxBodyBytes_);
    switch (decoded.outcome) {
      case BodyDecoding::kOk:
        break;
      case BodyDecoding::kUnsupported:
        return refuse(415, "不支持的内容编码：" + request_.header("Content-Encoding"));
      case BodyDecoding::kCorrupt:
        return refuse(400, "上报内容无法解压");
      case BodyDecoding::kTooLarge:
        return refuseTooLarge();
    }
    request_.body = std::move(decoded.body);
    dispatch();
    return finish();
  }
  received_ += *size;
  const std::size_t taken = *size;
  *size = 0;
  if (refusal_) {
    return MHD_YES;  // the rest of a refused body is read and dropped
  }
  if (std::chrono::steady_clock::now() > deadline_) {
    return refuse(408, "上传超时或中断，请重试");
  }
  if (received_ > maxDrainBytes_) {
    // In the middle of a body the library takes no reply: the refusal fails to queue, and the
    // connection is closed here, with nothing more of the body read.
    return refuseTooLarge();
  }
  if (received_ <= maxBodyBytes_) {
    raw_.append(data, taken);
  }
  return MHD_YES;
}

void RequestFlow::dispatch() {
  handoff_ = std::make_shared<Handoff>(connection_);
  Responder respond = [handoff = handoff_](HttpResponse response) {
    handoff->deliver(std::move(response));
  };
  const Router::Route* route = settings_.router->find(request_.method, request_.path);
  if (route == nullptr) {
    // A path that exists, asked with a method it does not serve.
    std::string allow = settings_.router->allowedMethods(request_.path);
    if (!allow.empty()) {
      HttpResponse response;
      plainReply(response, 405, defaultMessage(405));
      response.setHeader("Allow", std::move(allow));
      respond(std::move(response));
      return;
    }
  }
  if (route == nullptr || route->mode == Router::Mode::kInline) {
    HttpResponse response;
    const auto& handler = route != nullptr ? route->handler : settings_.router->fallback();
    handler(request_, response);
    respond(std::move(response));
  } else if (route->mode == Router::Mode::kAsync) {
    route->asyncHandler(std::move(request_), std::move(respond));
  } else {
    auto job = [route, request = std::move(request_), respond]() {
      HttpResponse response;
      route->handler(request, response);
      respond(std::move(response));
    };
    if (!settings_.workers->post(std::move(job))) {
      HttpResponse busy;
      plainReply(busy, 503, "服务器繁忙，请稍后重试");
      respond(std::move(busy));
    }
  }
}

MHD_Result RequestFlow::finish() {
  std::unique_lock lock(handoff_->mutex);
  if (!handoff_->reply) {
    handoff_->suspended = true;
    MHD_suspend_connection(connection_);
    return MHD_YES;
  }
  HttpResponse response = std::move(*handoff_->reply);
  handoff_->reply.reset();
  lock.unlock();
  return queue(std::move(response));
}

MHD_Result RequestFlow::refuse(int status, std::string message) {
  HttpResponse response;
  plainReply(response, status, std::move(message));
  response.closeConnection = true;
  return queue(std::move(response));
}

MHD_Result RequestFlow::refuseTooLarge() {
  if (tooLarge_ == nullptr) {
    return refuse(413, defaultMessage(413));
  }
  HttpResponse response;
  (*tooLarge_)(request_, response);
  response.status = 413;
  response.closeConnection = true;
  return queue(std::move(response));
}

MHD_Result RequestFlow::queue(HttpResponse response) {
  MHD_Response* reply = nullptr;
  if (response.stream) {
    auto* state = new StreamState{std::move(response.stream), {}, 0, false};
    reply = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &readStream, state,
                                              &freeStream);
    if (reply == nullptr) {
      delete state;
    }
  } else if (response.file) {
    // The server closes the descriptor it is given when the reply is done; the route's own copy
    // stays open until its FileBody goes.
    const int fd = dup(response.file->fd);
    reply = fd >= 0 ? MHD_create_response_from_fd64(response.file->size, fd) : nullptr;
    if (reply == nullptr && fd >= 0) {
      close(fd);
    }
  } else {
    reply = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                            MHD_RESPMEM_MUST_COPY);
  }
  if (reply == nullptr) {
    return MHD_NO;
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  if (settings_.strictTransportSecurity) {
    MHD_add_response_header(reply, "Strict-Transport-Security", "max-age=31536000");
  }
  if (response.closeConnection || settings_.closing->load()) {
    MHD_add_response_header(reply, "Connection", "close");
  }
  const MHD_Result queued =
      MHD_queue_response(connection_, static_cast<unsigned>(response.status), reply);
  MHD_destroy_response(reply);
  replied_ = queued == MHD_YES;
  return queued;
}

}  // namespace netcheck
