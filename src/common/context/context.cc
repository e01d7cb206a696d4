/*
 * Implements cancel scopes and how a context carries one under kScopeKey. Cancel closes the done
 * event once under the lock, then runs the collected callbacks newest first outside it. OnClose
 * either registers a callback under a nonzero id or runs it at once and returns 0. WithCancel
 * links a child to its parent through weak pointers in both directions, so neither keeps the other
 * alive.
 */
#include "common/context/context.h"

#include "common/context/scope.h"

namespace ze {
namespace {
constexpr ContextKey<std::shared_ptr<CancelScope>> kScopeKey{"cancel.scope"};
}

CancelScope::~CancelScope() = default;

void CancelScope::Cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(mu_);
    // A second Cancel finds the event already closed and returns, so the callbacks run only once.
    if (!done_.Close()) return;
    cbs.swap(callbacks_);
  }
  for (auto it = cbs.rbegin(); it != cbs.rend(); ++it) it->second();
}

std::uint64_t CancelScope::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_.IsDone()) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so fn may call back into this scope. The id 0 is never issued, because
  // next_id_ starts at 1.
  fn();
  return 0;
}

void CancelScope::RemoveOnClose(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

std::pair<Context, std::shared_ptr<CancelScope>> Context::WithCancel() const {
  auto scope = std::make_shared<CancelScope>();
  if (auto parent = Scope()) {
    std::weak_ptr<CancelScope> weak = scope;
    std::uint64_t id = parent->OnClose([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
    // A child that ends first unhooks itself so that long-lived parents do
    // not collect callbacks of dead children.
    std::weak_ptr<CancelScope> weak_parent = parent;
    scope->OnClose([weak_parent, id] {
      if (auto p = weak_parent.lock()) p->RemoveOnClose(id);
    });
  }
  return {With(kScopeKey, scope), scope};
}

// An empty scope stored under the key hides every outer scope from Scope().
Context Context::WithoutCancel() const { return With(kScopeKey, std::shared_ptr<CancelScope>()); }

std::shared_ptr<CancelScope> Context::Scope() const {
  const auto* s = Get(kScopeKey);
  // The entry may exist yet hold null, as after WithoutCancel.
  return s ? *s : nullptr;
}

bool Context::IsCancelled() const {
  auto s = Scope();
  return s && s->IsCancelled();
}

}  // namespace ze
