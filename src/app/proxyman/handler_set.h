// The handlers a manager holds: tagged ones by tag, untagged ones in the
// order they came. Managers guard it with their own lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ze::app {

template <class Handler>
class HandlerSet {
 public:
  using Ptr = std::shared_ptr<Handler>;

  bool Contains(const std::string& tag) const { return tagged_.contains(tag); }
  Ptr Find(const std::string& tag) const {
    auto it = tagged_.find(tag);
    return it == tagged_.end() ? nullptr : it->second;
  }
  // The caller has checked that a non-empty tag is free.
  void File(Ptr h) {
    std::string tag = h->Tag();
    if (tag.empty()) {
      untagged_.push_back(std::move(h));
    } else {
      tagged_.emplace(std::move(tag), std::move(h));
    }
  }
  // The tagged handler taken out, or nullptr.
  Ptr Take(const std::string& tag) {
    auto it = tagged_.find(tag);
    if (it == tagged_.end()) return nullptr;
    Ptr h = std::move(it->second);
    tagged_.erase(it);
    return h;
  }
  // Untagged handlers in order, then tagged ones by tag.
  std::vector<Ptr> List() const {
    std::vector<Ptr> out = untagged_;
    for (const auto& [tag, h] : tagged_) out.push_back(h);
    return out;
  }
  // Tagged handlers first, then untagged; stops at the first failure.
  Status StartAll() {
    for (auto& [tag, h] : tagged_) {
      if (auto st = h->Start(); !st) return st;
    }
    for (auto& h : untagged_) {
      if (auto st = h->Start(); !st) return st;
    }
    return {};
  }
  // Every handler, whatever fails; the failures combined.
  std::optional<Error> CloseAll() {
    std::vector<Error> errs;
    for (auto& [tag, h] : tagged_) {
      if (auto st = h->Close(); !st) errs.push_back(st.error());
    }
    for (auto& h : untagged_) {
      if (auto st = h->Close(); !st) errs.push_back(st.error());
    }
    return errors::Combine(errs);
  }
  const std::map<std::string, Ptr>& tagged() const { return tagged_; }

 private:
  std::map<std::string, Ptr> tagged_;
  std::vector<Ptr> untagged_;
};

}  // namespace ze::app
