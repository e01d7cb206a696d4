// An HTTP/2 server connection over any byte stream (cleartext or TLS).
// Each request is judged on the session's worker as its head arrives; an
// accepted one becomes a Connection whose reads give the request body and
// whose writes the response body.
#pragma once

#include <functional>
#include <memory>

#include "transport/internet/h2/client.h"

namespace ze::internet::h2 {

struct Reply {
  // The response head, ":status" first.
  HeaderList head;
  // Sent after the response body ends (CloseWrite or Close on the stream).
  HeaderList trailers;
  // false: the head alone ends the response and the stream is not handed
  // over (refusals, trailers-only answers).
  bool body = true;
  // Takes the accepted stream; runs on the session's worker.
  std::function<void(std::shared_ptr<net::Connection>)> on_stream;
};

using RequestHandler = std::function<Reply(const HeaderList& request)>;

class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual bool Closed() const = 0;
  // Ends the connection and every stream on it.
  virtual void Close() = 0;
};

// Starts serving `conn` (after its TLS handshake, if any); call on the
// connection's own worker. The session keeps itself alive while the
// connection is open.
std::shared_ptr<ServerSession> StartServerSession(std::shared_ptr<net::Connection> conn, SessionOptions options,
                                                  RequestHandler handler);

}  // namespace ze::internet::h2
