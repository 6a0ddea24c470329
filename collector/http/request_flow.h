#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/http/client_address.h"
#include "collector/http/router.h"
#include "collector/http/worker_pool.h"

namespace netcheck {

// The IPv4-mapped or IPv6 address of a socket address; nothing for other families.
std::optional<IpAddress> socketAddress(const sockaddr* address);

// One request on its way through the server, from its head to its reply: checks the framing,
// reads and bounds the body, decodes it, runs the route and queues the reply. A route that
// answers later (a commit, a worker) leaves the connection suspended until the reply is handed
// over; the connection's thread is free meanwhile.
class RequestFlow {
 public:
  struct Settings {
    const Router* router = nullptr;
    WorkerPool* workers = nullptr;
    const std::vector<Cidr>* trustedProxies = nullptr;
    std::chrono::seconds bodyTimeout{30};
    std::size_t maxBodyBytes = 0;
    // A body over its bound is read and dropped up to this before its 413 only for a request that
    // a route's BodyLimit admits; any other is refused from its head, or cut at its bound.
    std::size_t maxDrainBytes = 0;
    bool strictTransportSecurity = false;        // every reply carries HSTS
    const std::atomic<bool>* closing = nullptr;  // set: every reply closes its connection
  };

  RequestFlow(const Settings& settings, MHD_Connection* connection, const char* url,
              const char* method);
  RequestFlow(const RequestFlow&) = delete;
  RequestFlow& operator=(const RequestFlow&) = delete;

  // The first call, with the head read; `nulInTarget` when the request's target decoded to a NUL,
  // which gets 400.
  MHD_Result begin(bool nulInTarget);
  // Every later call: a piece of the body, the end of it, or the resumption after a reply.
  MHD_Result next(const char* data, size_t* size);
  // Whether the whole request has been read (or refused without reading the rest): from here
  // on the server makes and sends the reply.
  bool requestRead() const { return handoff_ != nullptr || replied_; }

 private:
  // Shared with the responder, which may outlive this object's wait on another thread.
  struct Handoff;

  MHD_Result finish();
  void dispatch();
  MHD_Result queue(HttpResponse response);
  MHD_Result refuse(int status, std::string message);
  // The 413 for a body over the limit: the route's own reply when it has one.
  MHD_Result refuseTooLarge();

  const Settings& settings_;
  MHD_Connection* connection_;
  HttpRequest request_;
  std::chrono::steady_clock::time_point deadline_;
  std::string raw_;
  std::size_t received_ = 0;
  // The bounds of this request's body: the server's, or its route's (see Router::BodyLimit).
  std::size_t maxBodyBytes_ = 0;
  std::size_t maxDrainBytes_ = 0;
  const Router::Handler* tooLarge_ = nullptr;
  std::optional<HttpResponse> refusal_;  // sent once the body has been read
  bool replied_ = false;
  std::shared_ptr<Handoff> handoff_;
};

}  // namespace netcheck
