#include "proxy/proxy.h"

#include "common/session/session.h"

namespace ze::proxy {

Result<std::shared_ptr<session::Outbound>> TakeOutbound(const Context& ctx, std::string_view name, int splice) {
  auto outbounds = session::OutboundsFromContext(ctx);
  std::shared_ptr<session::Outbound> ob = outbounds.empty() ? nullptr : outbounds.back();
  if (!ob || !ob->target.IsValid()) return Fail(errors::New("target not specified."));
  ob->name = name;
  ob->can_splice_copy = splice;
  return ob;
}

}  // namespace ze::proxy
