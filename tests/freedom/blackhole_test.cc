/*
 * Checks the blackhole outbound, created through the registry the way the outbound handler creates
 * protocols. With no response or a "none" response it sends nothing; with an HTTP response it
 * sends the fixed HTTP text. In every case it then cuts the link instead of closing it cleanly,
 * and the session result is still success. A response config of an unrelated message type is
 * refused when the object is created.
 */
#include <gtest/gtest.h>

#include "common/registry.h"
#include "common/serial/typed_message.h"
#include "proxy/blackhole/blackhole.h"
#include "support/run.h"

#include "freedom/env.h"

namespace ze::blackhole {
namespace {

using namespace ze::testing;

// With no response message the response field stays unset; otherwise the message is stored as a
// typed message.
pb::Config WithResponse(const google::protobuf::Message* response) {
  pb::Config c;
  if (response != nullptr) *c.mutable_response() = serial::ToTypedMessage(*response);
  return c;
}

TEST(Blackhole, AnswersAsConfiguredThenCutsTheLink) {
  pb::HTTPResponse http;
  pb::NoneResponse none;
  struct Case {
    const char* name;
    pb::Config config;
    std::string want;
  };
  const Case cases[] = {
      {"no response", WithResponse(nullptr), ""},
      {"none", WithResponse(&none), ""},
      {"http", WithResponse(&http), std::string(kHTTPResponse)},
  };
  // Pins the size of the fixed HTTP response, so a change to the text fails here first.
  ASSERT_EQ(kHTTPResponse.size(), 97u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created the way the outbound handler creates protocols.
    auto object = CreateObject(Context(), c.config);
    ASSERT_TRUE(object) << object.error().String();
    // The registered creator must produce the blackhole Handler itself, not some other object.
    auto handler = std::dynamic_pointer_cast<Handler>(*object);
    ASSERT_NE(handler, nullptr);

    asio::io_context io;
    TestSession s(net::TCPDestination(net::ParseAddress("192.0.2.1"), net::Port(80)));
    std::string got;
    bool clean_end = true;
    // Everything is passed as arguments instead of captures, so the coroutine frame holds its own
    // copies and does not depend on the lambda object outliving it.
    RunAsync(io, [](asio::io_context* io, std::shared_ptr<Handler> h, TestSession* s, std::string* got,
                    bool* clean_end) -> asio::awaitable<void> {
      s->Start(*io, h, nullptr);
      // The request is never read: this write just sits in the pipe.
      (void)co_await s->Send("GET / HTTP/1.1\r\n\r\n");
      *got = co_await s->Receive(1000, clean_end);
      co_await s->WaitResult();
    }(&io, handler, &s, &got, &clean_end));
    EXPECT_EQ(got, c.want);
    // Cut, not closed: the client must not take it for a complete answer.
    EXPECT_FALSE(clean_end);
    ASSERT_TRUE(*s.result);
    EXPECT_TRUE(**s.result);
    EXPECT_EQ(s.outbound->name, "blackhole");
  }
}

TEST(Blackhole, RefusesAResponseOfAnotherType) {
  pb::Config c;
  // The name is a registered message, but not a blackhole response type, so creation fails with
  // that name in the message.
  c.mutable_response()->set_type("zirn.proxy.blackhole.Config");
  auto object = CreateObject(Context(), c);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().Message(), "unknown blackhole response: zirn.proxy.blackhole.Config");
}

}  // namespace
}  // namespace ze::blackhole
