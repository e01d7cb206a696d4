/*
 * Turns a routing rule into a ConditionChan: each field the rule sets becomes one matcher over the
 * routing context, and the chain matches only when every matcher does. Building fails on an
 * invalid attribute regexp, on a geoip or domain list that cannot be built, or on a rule with no
 * usable field. Other bad entries, such as invalid user regexps or out-of-range network values,
 * are dropped without error. Process matching asks the platform for the local process behind the
 * source address and port.
 */
#include "app/router/condition.h"

#include <unistd.h>

#include <algorithm>

#include <re2/re2.h>

#include "app/router/domain_matcher.h"
#include "app/router/geoip_matcher.h"
#include "common/platform/process.h"
#include "common/text/text.h"

namespace ze::router {
namespace {

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags) {
    for (const auto& t : tags) {
      // Empty tags are dropped so empty() can report a list with no real entry; an empty inbound
      // tag never matches.
      if (!t.empty()) tags_.push_back(t);
    }
  }
  bool Apply(const routing::RoutingContext& ctx) const override {
    std::string tag = ctx.GetInboundTag();
    if (tag.empty()) return false;
    return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }
  bool empty() const { return tags_.empty(); }

 private:
  std::vector<std::string> tags_;
};

class NetworkMatcher final : public Condition {
 public:
  explicit NetworkMatcher(const google::protobuf::RepeatedField<int>& networks) {
    for (int n : networks) {
      // Flags are indexed by the network enum value; values outside 0..7 are ignored here and
      // never match.
      if (n >= 0 && n < static_cast<int>(list_.size())) list_[n] = true;
    }
  }
  bool Apply(const routing::RoutingContext& ctx) const override {
    auto n = static_cast<std::size_t>(ctx.GetNetwork());
    return n < list_.size() && list_[n];
  }

 private:
  std::array<bool, 8> list_{};
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols) {
    for (const auto& p : protocols) {
      if (!p.empty()) protocols_.push_back(p);
    }
  }
  bool Apply(const routing::RoutingContext& ctx) const override {
    std::string protocol = ctx.GetProtocol();
    if (protocol.empty()) return false;
    for (const auto& p : protocols_) {
      // Prefix match: an entry "ab" accepts protocol "abc".
      if (protocol.starts_with(p)) return true;
    }
    return false;
  }
  bool empty() const { return protocols_.empty(); }

 private:
  std::vector<std::string> protocols_;
};

enum class PortSide { Target, Source, Local, VlessRoute };

class PortMatcher final : public Condition {
 public:
  PortMatcher(const ::zirn::common::net::PortList& list, PortSide side)
      : ports_(net::PortListFromProto(list)), side_(side) {}
  bool Apply(const routing::RoutingContext& ctx) const override {
    // The side chosen at build time decides which port of the context is tested.
    switch (side_) {
      case PortSide::Target:
        return ports_.Contains(ctx.GetTargetPort());
      case PortSide::Source:
        return ports_.Contains(ctx.GetSourcePort());
      case PortSide::Local:
        return ports_.Contains(ctx.GetLocalPort());
      case PortSide::VlessRoute:
        return ports_.Contains(ctx.GetVlessRoute());
    }
    return false;
  }

 private:
  net::MemoryPortList ports_;
  PortSide side_;
};

class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(const google::protobuf::RepeatedPtrField<std::string>& users) {
    for (const auto& u : users) {
      // Entries longer than the seven-character "regexp:" prefix become unanchored patterns, and
      // ones that fail to compile are dropped; "regexp:" alone stays a literal user name.
      if (u.size() > 7 && u.starts_with("regexp:")) {
        auto re = std::make_unique<re2::RE2>(u.substr(7), re2::RE2::Quiet);
        if (re->ok()) patterns_.push_back(std::move(re));
        continue;
      }
      users_.push_back(u);
    }
  }
  bool Apply(const routing::RoutingContext& ctx) const override {
    std::string user = ctx.GetUser();
    // Exact names are tried before patterns; an empty user never matches.
    if (user.empty()) return false;
    if (std::find(users_.begin(), users_.end(), user) != users_.end()) return true;
    for (const auto& re : patterns_) {
      if (re2::RE2::PartialMatch(user, *re)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> users_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

class AttributeMatcher final : public Condition {
 public:
  // Keys are lowercased here and in Apply, so key lookup ignores case while values are matched by
  // case-sensitive regexps. One bad regexp fails the whole rule.
  static Result<std::unique_ptr<Condition>> New(const google::protobuf::Map<std::string, std::string>& attrs) {
    auto m = std::unique_ptr<AttributeMatcher>(new AttributeMatcher());
    for (const auto& [k, v] : attrs) {
      auto re = std::make_unique<re2::RE2>(v, re2::RE2::Quiet);
      if (!re->ok()) return Fail(Error::Plain("error parsing regexp: " + re->error()));
      m->attributes_.emplace_back(text::ToLower(k), std::move(re));
    }
    return std::unique_ptr<Condition>(std::move(m));
  }
  bool Apply(const routing::RoutingContext& ctx) const override {
    auto attrs = ctx.GetAttributes();
    if (attrs.empty()) return false;
    std::unordered_map<std::string, std::string> lowered;
    lowered.reserve(attrs.size());
    // If two context keys differ only in case, emplace keeps the first.
    for (auto& [k, v] : attrs) lowered.emplace(text::ToLower(k), std::move(v));
    // Every configured attribute must be present and its regexp must match anywhere in the value;
    // one missing key fails the condition.
    for (const auto& [key, re] : attributes_) {
      auto it = lowered.find(key);
      if (it == lowered.end() || !re2::RE2::PartialMatch(it->second, *re)) return false;
    }
    return true;
  }

 private:
  AttributeMatcher() = default;
  std::vector<std::pair<std::string, std::unique_ptr<re2::RE2>>> attributes_;
};

enum class IPSide { Local = 0, Source = 1, Target = 2 };

class IPMatcher final : public Condition {
 public:
  IPMatcher(std::shared_ptr<GeoIPMatcher> matcher, IPSide side) : matcher_(std::move(matcher)), side_(side) {}
  // Matches when any address on the chosen side is in the geoip set.
  bool Apply(const routing::RoutingContext& ctx) const override {
    switch (side_) {
      case IPSide::Local:
        return matcher_->AnyMatch(ctx.GetLocalIPs());
      case IPSide::Source:
        return matcher_->AnyMatch(ctx.GetSourceIPs());
      case IPSide::Target:
        return matcher_->AnyMatch(ctx.GetTargetIPs());
    }
    return false;
  }

 private:
  std::shared_ptr<GeoIPMatcher> matcher_;
  IPSide side_;
};

class DomainCondition final : public Condition {
 public:
  explicit DomainCondition(std::shared_ptr<const DomainMatcher> m) : matcher_(std::move(m)) {}
  bool Apply(const routing::RoutingContext& ctx) const override {
    std::string domain = ctx.GetTargetDomain();
    // A request with no target domain never matches, whatever the domain list.
    return !domain.empty() && matcher_->ApplyDomain(domain);
  }

 private:
  std::shared_ptr<const DomainMatcher> matcher_;
};

// The rule's getter and has-accessor come in as member pointers, so all four port lists share one
// test: present and holding at least one range.
bool HasPorts(const pb::RoutingRule& rule, const ::zirn::common::net::PortList& (pb::RoutingRule::*get)() const,
              bool (pb::RoutingRule::*has)() const) {
  return (rule.*has)() && (rule.*get)().range_size() > 0;
}

}  // namespace

// An empty chain matches everything, which BuildCondition avoids by refusing rules with no
// matcher.
bool ConditionChan::Apply(const routing::RoutingContext& ctx) const {
  for (const auto& c : conditions_) {
    if (!c->Apply(ctx)) return false;
  }
  return true;
}

ProcessNameMatcher::ProcessNameMatcher(Context ctx, const google::protobuf::RepeatedPtrField<std::string>& entries)
    : ctx_(std::move(ctx)) {
  // Each entry is copied because it is rewritten below.
  for (std::string e : entries) {
    // This entry matches the running process by pid and adds no name.
    if (e == "self/") {
      self_ = true;
      continue;
    }
    // This entry is replaced by the running executable's path and then sorted like any other; if
    // the path cannot be found, it is logged and skipped.
    if (e == "zirn/") {
      auto self = platform::SelfExecutablePath();
      if (!self) {
        errors::LogError(ctx_, "Failed to get zirn executable path: ", self.error().String());
        continue;
      }
      e = *self;
    }
    // Backslashes become slashes, then the entry is sorted: a trailing slash makes a folder
    // prefix, no slash a bare process name with a trailing ".exe" removed, anything else an exact
    // path. Example: "C:\Apps\" becomes the folder "C:/Apps/", and "tool.exe" the name "tool".
    std::replace(e.begin(), e.end(), '\\', '/');
    if (e.ends_with('/')) {
      folders_.push_back(std::move(e));
    } else if (e.find('/') == std::string::npos) {
      if (e.ends_with(".exe")) e.resize(e.size() - 4);
      names_.push_back(std::move(e));
    } else {
      paths_.push_back(std::move(e));
    }
  }
}

bool ProcessNameMatcher::Apply(const routing::RoutingContext& ctx) const {
  auto ips = ctx.GetSourceIPs();
  net::Network network = ctx.GetNetwork();
  // Only TCP and UDP requests with a source address are looked up, by the first source address and
  // the source port.
  if (ips.empty() || (network != net::Network::TCP && network != net::Network::UDP)) return false;
  auto found = platform::FindProcess(network, ips.front(), ctx.GetSourcePort().Value());
  if (!found) {
    // Failures that say the source is not local go unlogged; any other lookup failure is logged,
    // and both mean no match.
    if (!platform::IsNotLocal(found.error())) {
      errors::LogError(ctx_, "Unables to find local process name: ", found.error().String());
    }
    return false;
  }
  // Checked in order: own pid, bare name, exact path, then folder prefixes.
  if (self_ && found->pid == getpid()) return true;
  if (std::find(names_.begin(), names_.end(), found->name) != names_.end()) return true;
  if (std::find(paths_.begin(), paths_.end(), found->path) != paths_.end()) return true;
  for (const auto& f : folders_) {
    if (found->path.starts_with(f)) return true;
  }
  return false;
}

Result<std::unique_ptr<ConditionChan>> BuildCondition(const Context& ctx, const pb::RoutingRule& rule) {
  auto chan = std::make_unique<ConditionChan>();
  // Lists of nothing but empty entries count as absent: a condition that
  // could never match would silently disable the rule.
  if (auto m = std::make_unique<InboundTagMatcher>(rule.inbound_tag()); !m->empty()) chan->Add(std::move(m));
  if (rule.networks_size() > 0) chan->Add(std::make_unique<NetworkMatcher>(rule.networks()));
  if (auto m = std::make_unique<ProtocolMatcher>(rule.protocol()); !m->empty()) chan->Add(std::move(m));
  if (HasPorts(rule, &pb::RoutingRule::port_list, &pb::RoutingRule::has_port_list)) {
    chan->Add(std::make_unique<PortMatcher>(rule.port_list(), PortSide::Target));
  }
  if (HasPorts(rule, &pb::RoutingRule::source_port_list, &pb::RoutingRule::has_source_port_list)) {
    chan->Add(std::make_unique<PortMatcher>(rule.source_port_list(), PortSide::Source));
  }
  if (HasPorts(rule, &pb::RoutingRule::local_port_list, &pb::RoutingRule::has_local_port_list)) {
    chan->Add(std::make_unique<PortMatcher>(rule.local_port_list(), PortSide::Local));
  }
  if (HasPorts(rule, &pb::RoutingRule::vless_route_list, &pb::RoutingRule::has_vless_route_list)) {
    chan->Add(std::make_unique<PortMatcher>(rule.vless_route_list(), PortSide::VlessRoute));
  }
  if (rule.user_email_size() > 0) chan->Add(std::make_unique<UserMatcher>(rule.user_email()));
  // An attribute value that is not a valid regexp fails the build with the parse error.
  if (rule.attributes_size() > 0) {
    auto m = AttributeMatcher::New(rule.attributes());
    if (!m) return Fail(std::move(m.error()));
    chan->Add(std::move(*m));
  }
  // The three geoip lists are built separately and tested against the target, source and local
  // addresses respectively.
  if (rule.geoip_size() > 0) {
    auto m = BuildOptimizedGeoIPMatcher(ctx, rule.geoip());
    if (!m) return Fail(std::move(m.error()));
    chan->Add(std::make_unique<IPMatcher>(std::move(*m), IPSide::Target));
  }
  if (rule.source_geoip_size() > 0) {
    auto m = BuildOptimizedGeoIPMatcher(ctx, rule.source_geoip());
    if (!m) return Fail(std::move(m.error()));
    chan->Add(std::make_unique<IPMatcher>(std::move(*m), IPSide::Source));
  }
  if (rule.local_geoip_size() > 0) {
    auto m = BuildOptimizedGeoIPMatcher(ctx, rule.local_geoip());
    if (!m) return Fail(std::move(m.error()));
    chan->Add(std::make_unique<IPMatcher>(std::move(*m), IPSide::Local));
    errors::LogWarning(ctx,
                       "Due to some limitations, in UDP connections, localIP is always equal to listen interface IP, "
                       "so \"localIP\" rule condition does not work properly on UDP inbound connections that listen "
                       "on all interfaces");
  }
  // The rule tag is passed to the domain matcher along with the domains.
  if (rule.domain_size() > 0) {
    auto m = NewDomainMatcher(ctx, rule.domain(), rule.rule_tag());
    if (!m) return Fail(std::move(m.error()));
    chan->Add(std::make_unique<DomainCondition>(std::move(*m)));
  }
  if (rule.process_size() > 0) chan->Add(std::make_unique<ProcessNameMatcher>(ctx, rule.process()));
  // A rule whose fields are all absent, or hold only empty entries, is refused at warning level.
  if (chan->Len() == 0) return Fail(errors::New("this rule has no effective fields").AtWarning());
  return chan;
}

}  // namespace ze::router
