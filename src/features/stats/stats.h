/*
 * Declares the interfaces of a statistics feature: a Manager, itself a Feature, that registers,
 * unregisters and looks up named counters, online maps and channels, plus helpers and a no-op
 * manager. Registration returns a Result and so can fail, while lookups return a plain shared
 * pointer. The free helpers combine lookup and registration on any Manager.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stats/counter.h"
#include "features/feature.h"

namespace ze::stats {

// A named set of IP texts: entries are added and removed one at a time, and Count and List read
// the current entries.
class OnlineMap {
 public:
  virtual ~OnlineMap() = default;
  virtual int Count() const = 0;
  virtual void AddIP(const std::string& ip) = 0;
  virtual void RemoveIP(const std::string& ip) = 0;
  virtual std::vector<std::string> List() const = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;
};

// Each of the three kinds of named object has the same trio: Register can fail, Unregister reports
// a Status, and Get returns only a pointer.
class Manager : public Feature {
 public:
  ZE_FEATURE_KIND()
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) = 0;
  virtual Status UnregisterCounter(const std::string& name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(const std::string& name) = 0;
  virtual Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name) = 0;
  virtual Status UnregisterOnlineMap(const std::string& name) = 0;
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name) = 0;
  virtual Status UnregisterChannel(const std::string& name) = 0;
  virtual std::shared_ptr<Channel> GetChannel(const std::string& name) = 0;
  virtual std::vector<std::string> GetAllOnlineUsers() = 0;
};

// The counter or online map of that name, registered when missing;
// nullptr when the manager registers nothing.
std::shared_ptr<Counter> GetOrRegisterCounter(Manager& m, const std::string& name);
std::shared_ptr<OnlineMap> GetOrRegisterOnlineMap(Manager& m, const std::string& name);

// Registers nothing ("not implemented"), finds nothing.
std::shared_ptr<Manager> NewNoopManager();

}  // namespace ze::stats
