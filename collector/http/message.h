#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// One request as the handlers see it: the body already read in full and decoded.
struct HttpRequest {
  std::string method;  // as sent; HEAD is routed as GET
  std::string path;    // without the query
  NameValues query;    // decoded
  NameValues headers;  // names as sent, in their order
  std::string body;
  std::string peerAddress;    // the address of the connection's other end
  std::string clientAddress;  // the peer, or the client a trusted proxy names in X-Forwarded-For

  // The first value of a header (name in any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Every value of a header joined with ",", as if it had been sent once.
  std::string joinedHeader(std::string_view name) const;
  std::string queryValue(std::string_view name) const;
  // The value of a cookie from any Cookie header; empty when absent.
  std::string cookie(std::string_view name) const;
  // The body as a form (application/x-www-form-urlencoded).
  NameValues form() const;
};

// A streamed body: each call appends the next piece to `out` and sets `finished` after the last.
// Returning false cuts the download short (the client sees an incomplete reply, never a complete
// looking one).
using BodySource = std::function<bool(std::string& out, bool& finished)>;

// A body sent from an open file as it goes out, never held in memory: its first `size` bytes. The
// descriptor belongs to this object and is closed with it.
struct FileBody {
  FileBody(int descriptor, std::uint64_t bytes) : fd(descriptor), size(bytes) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd;
  std::uint64_t size;
};

struct HttpResponse {
  int status = 200;
  NameValues headers;
  std::string body;
  BodySource stream;  // when set, the body is sent from it, chunked, and `body` is ignored
  std::shared_ptr<const FileBody> file;  // when set, the body is the file's; `body` is ignored
  bool closeConnection = false;

  void setHeader(std::string name, std::string value);  // replaces a header of that name
  void addHeader(std::string name, std::string value);  // one more (Set-Cookie)
  void setContent(std::string content, std::string contentType);
};

// Hands the response to the server. May be called on any thread, exactly once.
using Responder = std::function<void(HttpResponse)>;

}  // namespace netcheck
