#pragma once

namespace httplib {
struct Request;
}

namespace netcheck {

// Ends the connection that carried `req` once its reply is written. The HTTP library keeps a
// connection open for the next request whatever the reply says; after a refusal whose body was
// left unread (or was cut off) the rest of that body would be read as the next request, and a
// client dripping bytes could hold the worker. Shutting the socket's read side makes the library
// see the end of input at its next read. Call it only after the reply is written: the library
// writes nothing to a connection whose reading side is shut. `listenPort` is the port the server
// accepted the connection on.
void closeAfterReply(const httplib::Request& req, int listenPort);

}  // namespace netcheck
