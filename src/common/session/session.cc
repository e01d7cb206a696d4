#include "common/session/session.h"

namespace ze::session {
namespace {
constexpr ContextKey<ID> kIDKey{"session.id"};
}

Context ContextWithID(const Context& ctx, ID id) { return ctx.With(kIDKey, id); }

ID IDFromContext(const Context& ctx) {
  const ID* id = ctx.Get(kIDKey);
  return id ? *id : 0;
}

}  // namespace ze::session
