#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/io.h"
#include "support.h"
#include "support/fake_connection.h"
#include "support/run.h"
#include "transport/internet/stat.h"

namespace ze::internet {
namespace {

namespace asio = boost::asio;
using ConnPtr = std::shared_ptr<net::Connection>;
using testing::TestCounter;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ConnPtr Counted(ConnPtr c, std::shared_ptr<TestCounter> r, std::shared_ptr<TestCounter> w) {
  return stat::NewCounterConnection(std::move(c), std::move(r), std::move(w));
}

asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::string b(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(b), kTuple);
    out.append(b.data(), n);
    if (ec) co_return out;
  }
}

TEST(StatConnection, CountsReadsAndWrites) {
  asio::io_context io;
  auto fake = std::make_shared<testing::FakeConnection>(io);
  fake->reads.push_back({"12345", {}});
  auto rc = std::make_shared<TestCounter>();
  auto wc = std::make_shared<TestCounter>();
  ConnPtr c = Counted(fake, rc, wc);
  EXPECT_EQ(c->inner(), fake.get());
  EXPECT_EQ(Counted(fake, nullptr, nullptr), fake);
  std::string got = testing::RunAsync(io, ReadAll(c));
  EXPECT_EQ(got, "12345");
  ASSERT_TRUE(
      testing::RunAsync(io, buf::WriteAllBytes(*c, {reinterpret_cast<const std::uint8_t*>("abc"), 3})));
  EXPECT_EQ(rc->Value(), 5);
  EXPECT_EQ(wc->Value(), 3);
  EXPECT_EQ(fake->written, "abc");
}

}  // namespace
}  // namespace ze::internet
