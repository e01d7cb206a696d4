// The context every engine object receives: an immutable chain of typed
// values, optionally carrying a cancel scope. Extending a context never
// changes the parent; lookups walk from the newest value to the oldest.
#pragma once

#include <memory>
#include <utility>

namespace ze {

class CancelScope;

// A key is identified by its address; declare one per value kind as a
// namespace-scope constant.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // The background context: no values, no cancel scope.
  Context() = default;

  template <class T>
  Context With(const ContextKey<T>& key, T value) const {
    auto node = std::make_shared<ValueNode<T>>(node_, &key, std::move(value));
    return Context(std::move(node));
  }

  // The newest value stored under `key`, or nullptr.
  template <class T>
  const T* Get(const ContextKey<T>& key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return &static_cast<const ValueNode<T>*>(n)->value;
    }
    return nullptr;
  }

  // A child context with a new cancel scope, itself cancelled when the
  // parent's scope is cancelled.
  std::pair<Context, std::shared_ptr<CancelScope>> WithCancel() const;
  // The nearest cancel scope, or nullptr for a context without one.
  std::shared_ptr<CancelScope> Scope() const;
  // The same values without any cancel scope: work started with it outlives
  // the cancellation of this context.
  Context WithoutCancel() const;
  bool IsCancelled() const;

  bool operator==(const Context& o) const { return node_ == o.node_; }

 private:
  struct Node {
    Node(std::shared_ptr<const Node> p, const void* k) : parent(std::move(p)), key(k) {}
    virtual ~Node() = default;
    std::shared_ptr<const Node> parent;
    const void* key;
  };
  template <class T>
  struct ValueNode final : Node {
    ValueNode(std::shared_ptr<const Node> p, const void* k, T v)
        : Node(std::move(p), k), value(std::move(v)) {}
    T value;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace ze
