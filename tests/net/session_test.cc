/*
 * Tests the session context helpers. Each ContextWith* call returns a new Context with one more
 * entry and leaves the context it was given unchanged. Each *FromContext call reads an entry back,
 * or gives zero, null, false, Unknown or an empty string when it is absent. The records these
 * entries point to (Inbound, Outbound, Content) are shared by reference, so an edit made through
 * one context is seen through every context that holds the same record. SubContextFromMuxInbound
 * is the exception: it gives each mux stream its own fresh Outbound and a copy of the parent's
 * Content.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/session/session.h"

namespace ze::session {
namespace {

// Every reader must fall back to its default on a context with no entries, rather than fail.
TEST(SessionTest, AbsentEntriesGiveNothing) {
  Context ctx;
  EXPECT_EQ(IDFromContext(ctx), 0u);
  EXPECT_EQ(InboundFromContext(ctx), nullptr);
  EXPECT_TRUE(OutboundsFromContext(ctx).empty());
  EXPECT_EQ(ContentFromContext(ctx), nullptr);
  EXPECT_FALSE(IsReverseMuxFromContext(ctx));
  EXPECT_FALSE(SockoptFromContext(ctx));
  EXPECT_EQ(DispatcherFromContext(ctx), nullptr);
  EXPECT_FALSE(TimeoutOnlyFromContext(ctx));
  EXPECT_EQ(AllowedNetworkFromContext(ctx), net::Network::Unknown);
  EXPECT_EQ(FullHandlerFromContext(ctx), nullptr);
  EXPECT_FALSE(MitmAlpn11FromContext(ctx));
  EXPECT_EQ(MitmServerNameFromContext(ctx), "");
  // No ErrorTracker is attached, so this only checks that the call returns without effect.
  SubmitOutboundErrorToOriginator(ctx, errors::New("nobody listens"));
}

TEST(SessionTest, EntriesTravelWithTheContextAndDoNotTouchTheParent) {
  Context parent = ContextWithID(Context(), 7);
  auto inbound = std::make_shared<Inbound>();
  inbound->tag = "in";
  Context ctx = ContextWithInbound(parent, inbound);
  ctx = ContextWithIsReverseMux(ctx, true);
  // Sockopt{255} sets the mark field, which is read back below through the value
  // SockoptFromContext returns.
  ctx = ContextWithSockopt(ctx, Sockopt{255});
  ctx = ContextWithTimeoutOnly(ctx, true);
  ctx = ContextWithAllowedNetwork(ctx, net::Network::UDP);
  ctx = ContextWithMitmAlpn11(ctx, true);
  ctx = ContextWithMitmServerName(ctx, "example.com");

  EXPECT_EQ(IDFromContext(ctx), 7u);
  EXPECT_EQ(InboundFromContext(ctx), inbound);
  EXPECT_TRUE(IsReverseMuxFromContext(ctx));
  // SockoptFromContext tests false when the entry is absent and can be dereferenced when it is
  // set.
  EXPECT_EQ(SockoptFromContext(ctx)->mark, 255);
  EXPECT_TRUE(TimeoutOnlyFromContext(ctx));
  EXPECT_EQ(AllowedNetworkFromContext(ctx), net::Network::UDP);
  EXPECT_TRUE(MitmAlpn11FromContext(ctx));
  EXPECT_EQ(MitmServerNameFromContext(ctx), "example.com");
  // The newest value wins.
  EXPECT_FALSE(IsReverseMuxFromContext(ContextWithIsReverseMux(ctx, false)));

  // The parent was built before the other entries were added, so it still sees only its ID.
  EXPECT_EQ(InboundFromContext(parent), nullptr);
  EXPECT_FALSE(IsReverseMuxFromContext(parent));
  EXPECT_EQ(AllowedNetworkFromContext(parent), net::Network::Unknown);
}

TEST(SessionTest, RecordsAreSharedByReference) {
  Outbounds chain{std::make_shared<Outbound>()};
  Context ctx = ContextWithOutbounds(Context(), chain);
  // A later step rewrites the hop in place, as the dispatcher does.
  OutboundsFromContext(ctx).back()->tag = "direct";
  // The context holds the same Outbound pointer as chain, so the write is visible through both.
  EXPECT_EQ(chain.back()->tag, "direct");

  // Appending a hop makes a new list for the new context only.
  Outbounds longer = OutboundsFromContext(ctx);
  // longer is a copy of the list, so adding to it leaves ctx with one hop, as checked below.
  longer.push_back(std::make_shared<Outbound>());
  Context chained = ContextWithOutbounds(ctx, longer);
  EXPECT_EQ(OutboundsFromContext(chained).size(), 2u);
  EXPECT_EQ(OutboundsFromContext(ctx).size(), 1u);
}

TEST(SessionTest, ForcedOutboundTag) {
  // With no Content in the context, a new one is created that holds only this attribute.
  Context ctx = SetForcedOutboundTagToContext(Context(), "proxy");
  auto content = ContentFromContext(ctx);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->attributes.size(), 1u);
  EXPECT_EQ(content->Attribute("forcedOutboundTag"), "proxy");
  // Attribute gives an empty string for a key that was never set.
  EXPECT_EQ(content->Attribute("other"), "");

  // An existing Content is written in place.
  auto existing = std::make_shared<Content>();
  existing->protocol = "tls";
  Context with = ContextWithContent(Context(), existing);
  Context forced = SetForcedOutboundTagToContext(with, "b");
  EXPECT_EQ(ContentFromContext(forced), existing);
  EXPECT_EQ(existing->Attribute("forcedOutboundTag"), "b");
  EXPECT_EQ(existing->protocol, "tls");
}

TEST(SessionTest, MuxSubContext) {
  auto parent_content = std::make_shared<Content>();
  parent_content->protocol = "http";
  parent_content->sniffing_request.enabled = true;
  parent_content->sniffing_request.override_destination_for_protocol = {"http", "tls"};
  auto hop = std::make_shared<Outbound>();
  hop->tag = "parent";
  Context parent = ContextWithContent(ContextWithOutbounds(ContextWithID(Context(), 9), {hop}), parent_content);

  // The sub-context keeps the ID, replaces the chain with one fresh untagged Outbound, and copies
  // protocol and sniffing settings into a new Content.
  Context sub = SubContextFromMuxInbound(parent);
  EXPECT_EQ(IDFromContext(sub), 9u);
  auto outbounds = OutboundsFromContext(sub);
  ASSERT_EQ(outbounds.size(), 1u);
  EXPECT_NE(outbounds[0], hop);
  EXPECT_EQ(outbounds[0]->tag, "");
  auto content = ContentFromContext(sub);
  ASSERT_NE(content, nullptr);
  EXPECT_NE(content, parent_content);
  EXPECT_EQ(content->protocol, "http");
  EXPECT_TRUE(content->sniffing_request.enabled);
  EXPECT_EQ(content->sniffing_request.override_destination_for_protocol.size(), 2u);
  // A stream's dispatch writes its own Content, not the parent's.
  content->SetAttribute("k", "v");
  EXPECT_TRUE(parent_content->attributes.empty());

  // Even without a parent Content, the sub-context gets a fresh, empty one.
  auto bare = ContentFromContext(SubContextFromMuxInbound(Context()));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->protocol, "");
}

TEST(SessionDeathTest, MuxSubContextRefusesParentAttributes) {
  auto parent_content = std::make_shared<Content>();
  parent_content->SetAttribute("x", "y");
  Context parent = ContextWithContent(Context(), parent_content);
  // The expected message is matched as a regular expression, so its dot is escaped.
  EXPECT_DEATH(SubContextFromMuxInbound(parent), "content\\.Attributes != nil");
  // A forced outbound tag the dispatcher already used and cleared is no
  // attribute to carry on.
  auto used = std::make_shared<Content>();
  used->SetAttribute(std::string(kForcedOutboundTagAttribute), "");
  // The attribute map is not empty here, so the check must look at the value and not only at the
  // map's size.
  EXPECT_NE(ContentFromContext(SubContextFromMuxInbound(ContextWithContent(Context(), used))), nullptr);
}

class RecordingTracker : public ErrorTracker {
 public:
  // Keeps each submitted message in arrival order so the test can compare the exact sequence.
  void SubmitError(const Error& err) override { seen.push_back(err.Message()); }
  std::vector<std::string> seen;
};

TEST(SessionTest, ErrorTrackerReceivesOutboundErrors) {
  auto tracker = std::make_shared<RecordingTracker>();
  // TrackedConnectionError attaches the tracker, and SubmitOutboundErrorToOriginator delivers to
  // it.
  Context ctx = TrackedConnectionError(Context(), tracker);
  SubmitOutboundErrorToOriginator(ctx, errors::New("dial failed"));
  EXPECT_EQ(tracker->seen, std::vector<std::string>{"dial failed"});
}

TEST(SessionTest, NewIDIsNonZero) {
  // Zero is what IDFromContext gives when there is no ID, so a fresh ID must never be zero.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(NewID(), 0u);
}

}  // namespace
}  // namespace ze::session
