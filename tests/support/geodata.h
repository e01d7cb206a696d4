// Small geodata files for tests, written with the schema's own encoder
// into a temporary asset directory.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zirn/app/router/config.pb.h"

namespace ze::testing {

inline std::string V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

inline void AddCidr(::zirn::app::router::GeoIP& g, std::string ip, std::uint32_t prefix) {
  auto* c = g.add_cidr();
  c->set_ip(std::move(ip));
  c->set_prefix(prefix);
}

inline void AddDomain(::zirn::app::router::GeoSite& s, ::zirn::app::router::Domain::Type type, std::string value,
                      std::vector<std::string> attrs) {
  auto* d = s.add_domain();
  d->set_type(type);
  d->set_value(std::move(value));
  for (auto& a : attrs) {
    auto* at = d->add_attribute();
    at->set_key(std::move(a));
    at->set_bool_value(true);
  }
}

// The asset directory points at a fresh temporary directory; the settings
// these tests touch are unset before and after each test, so that neither
// the environment nor another test leaks in.
class GeodataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSettings();
    ::setenv("zirn.location.asset", dir_.path().c_str(), 1);
  }
  void TearDown() override { ClearSettings(); }
  static void ClearSettings() {
    for (const char* name : {"zirn.location.asset", "ZIRN_LOCATION_ASSET", "zirn.mph.cache", "ZIRN_MPH_CACHE"}) {
      ::unsetenv(name);
    }
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir_.File(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TempDir dir_;
};

}  // namespace ze::testing
