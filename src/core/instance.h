// One running copy of the engine: an ordered list of features that find
// each other through the instance and dependency callbacks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "features/feature.h"
#include "zirn/core/config.pb.h"

namespace ze::core {

namespace pb = ::zirn::core;

inline constexpr int kVersionMajor = 26;
inline constexpr int kVersionMinor = 3;
inline constexpr int kVersionPatch = 27;
// "26.3.27"
std::string Version();

class Instance;

namespace detail {
template <class T>
struct CallbackTraits : CallbackTraits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct CallbackTraits<R (C::*)(A...) const> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct CallbackTraits<R (C::*)(A...)> : CallbackTraits<R (C::*)(A...) const> {};
template <class R, class... A>
struct CallbackTraits<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class P>
struct FeatureOf;
template <class F>
struct FeatureOf<std::shared_ptr<F>> {
  using type = F;
};
}  // namespace detail

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // The instance's own kind key.
  static FeatureType StaticType();
  FeatureType Type() const { return StaticType(); }

  // Creates an instance keeping `ctx` and initialises it from `config`; the
  // instance is not started.
  static Result<std::shared_ptr<Instance>> NewWithContext(const Context& ctx, const pb::Config& config);

  ~Instance();

  // Adds a feature and runs the callbacks that became ready. On a running
  // instance the feature is started first and only listed when that works.
  Status AddFeature(std::shared_ptr<Feature> feature);
  // The first feature, in list order, whose Type() is `kind`.
  std::shared_ptr<Feature> GetFeature(FeatureType kind) const;
  template <class F>
  std::shared_ptr<F> GetFeature() const {
    return std::dynamic_pointer_cast<F>(GetFeature(F::StaticType()));
  }
  std::vector<std::shared_ptr<Feature>> Features() const;

  // Runs `callback` once features of all the kinds its parameters name
  // (each a std::shared_ptr<Interface>) are present: at once when they are,
  // otherwise from the AddFeature that completes them. The callback returns
  // Status or void.
  template <class Fn>
  Status RequireFeatures(Fn callback, bool optional);

  Status Start();
  Status Close();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  const Context& context() const { return ctx_; }

 private:
  struct Resolution {
    std::vector<FeatureType> deps;
    std::function<Status(const std::vector<std::shared_ptr<Feature>>&)> callback;
  };

  explicit Instance(Context ctx) : ctx_(std::move(ctx)) {}
  Status Init(const pb::Config& config);
  Status AddResolution(Resolution r, bool optional);
  bool Ready(const Resolution& r) const;  // resolve_mu_ held

  template <class F>
  static std::shared_ptr<F> FindFeature(const std::vector<std::shared_ptr<Feature>>& list) {
    for (const auto& f : list) {
      if (auto p = std::dynamic_pointer_cast<F>(f)) return p;
    }
    Fatal("Can't get all input parameters");
  }

  std::mutex status_mu_;
  mutable std::shared_mutex resolve_mu_;
  std::vector<std::shared_ptr<Feature>> features_;
  std::vector<Resolution> pending_;
  std::vector<Resolution> pending_optional_;
  std::atomic<bool> running_{false};
  Context ctx_;
};

template <class Fn>
Status Instance::RequireFeatures(Fn callback, bool optional) {
  using Traits = detail::CallbackTraits<Fn>;
  using Args = typename Traits::Args;
  Resolution r;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    r.deps = {detail::FeatureOf<std::tuple_element_t<I, Args>>::type::StaticType()...};
    r.callback = [cb = std::move(callback)](const std::vector<std::shared_ptr<Feature>>& list) -> Status {
      if constexpr (std::is_void_v<typename Traits::Return>) {
        cb(FindFeature<typename detail::FeatureOf<std::tuple_element_t<I, Args>>::type>(list)...);
        return {};
      } else {
        return cb(FindFeature<typename detail::FeatureOf<std::tuple_element_t<I, Args>>::type>(list)...);
      }
    };
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  return AddResolution(std::move(r), optional);
}

// The instance in `ctx`, or nullptr.
std::shared_ptr<Instance> FromContext(const Context& ctx);
// The instance in `ctx`; its absence is a programming error.
std::shared_ptr<Instance> MustFromContext(const Context& ctx);
// `ctx` itself when it already carries exactly this instance.
Context ToContext(const Context& ctx, const std::shared_ptr<Instance>& instance);
// A fresh context carrying only the instance found in `ctx`.
Context ToBackgroundDetachedContext(const Context& ctx);

template <class Fn>
Status RequireFeatures(const Context& ctx, Fn callback) {
  return MustFromContext(ctx)->RequireFeatures(std::move(callback), false);
}
template <class Fn>
Status OptionalFeatures(const Context& ctx, Fn callback) {
  return MustFromContext(ctx)->RequireFeatures(std::move(callback), true);
}

// Full-cone UDP (the instance's session flag) unless "zirn.cone.disabled"
// holds exactly "true".
bool ConeFromEnvironment();

Status AddInboundHandler(Instance& instance, const pb::InboundHandlerConfig& config);
Status AddOutboundHandler(Instance& instance, const pb::OutboundHandlerConfig& config);

}  // namespace ze::core
