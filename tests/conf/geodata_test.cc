/*
 * Tests the geodata readers against small GeoIP and GeoSite list files written into the fixture's
 * directory. LoadIP and LoadFile must find a record by its exact country code while scanning a
 * file larger than their read buffers. LoadSite takes the code as given, while LoadGeositeWithAttr
 * upper-cases it and filters by attributes. Damaged files must fail with a message that tells
 * whether the code was not found or its record was cut short. Other cases cover the cache setting,
 * a missing file, and how AssetPath picks the asset directory.
 */
#include "infra/conf/geodata.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/geodata.h"

namespace ze::conf {
namespace {

namespace rpb = ::zirn::app::router;

using testing::AddCidr;
using testing::V4;

// Always adds a Plain domain, so the site tests vary only the value and the attributes.
void AddDomain(rpb::GeoSite& s, std::string value, std::vector<std::string> attrs) {
  testing::AddDomain(s, rpb::Domain::Plain, std::move(value), std::move(attrs));
}

class GeodataTest : public testing::GeodataDirTest {
 protected:
  // Prefix codes on both sides ("CNX" before "CN", "CN" before "CNY") and a
  // record of several 64 KiB buffers before the others, so that headers and
  // bodies both straddle buffer boundaries.
  std::string WriteGeoIP() {
    rpb::GeoIPList list;
    auto* cnx = list.add_entry();
    cnx->set_country_code("CNX");
    AddCidr(*cnx, V4(9, 9, 9, 0), 24);
    auto* big = list.add_entry();
    big->set_country_code("BIG");
    for (int i = 0; i < 20000; ++i) AddCidr(*big, V4(10, i >> 8, i & 0xFF, 0), 24);
    auto* cn = list.add_entry();
    cn->set_country_code("CN");
    AddCidr(*cn, V4(1, 2, 0, 0), 16);
    // Fifteen zero bytes then 1 is the IPv6 address ::1 with prefix 128, so CN holds addresses of
    // both sizes.
    AddCidr(*cn, std::string(15, '\0') + "\x01", 128);
    auto* cny = list.add_entry();
    cny->set_country_code("CNY");
    AddCidr(*cny, V4(7, 7, 7, 7), 32);
    std::string bytes = list.SerializeAsString();
    // Guards the premise of the buffer-boundary tests. If the encoding shrank below three buffers,
    // these tests would silently stop covering the straddling cases.
    EXPECT_GT(bytes.size(), 3u * 64 * 1024);
    WriteFile("geoip.dat", bytes);
    return bytes;
  }

  void WriteGeoSite() {
    rpb::GeoSiteList list;
    auto* cnx = list.add_entry();
    cnx->set_country_code("CNX");
    AddDomain(*cnx, "cnx.example", {"ads"});
    auto* cn = list.add_entry();
    cn->set_country_code("CN");
    AddDomain(*cn, "plain.example", {});
    AddDomain(*cn, "ads.example", {"ads"});
    AddDomain(*cn, "both.example", {"cdn", "ads"});
    AddDomain(*cn, "cdn.example", {"cdn"});
    WriteFile("geosite.dat", list.SerializeAsString());
  }
};

std::vector<std::string> Values(const DomainList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.value());
  return out;
}

TEST_F(GeodataTest, FindsEachIPEntryByExactCode) {
  WriteGeoIP();

  auto cn = LoadIP("geoip.dat", "CN");
  ASSERT_TRUE(cn.has_value()) << cn.error().String();
  ASSERT_EQ(cn->size(), 2);
  EXPECT_EQ(cn->Get(0).ip(), V4(1, 2, 0, 0));
  EXPECT_EQ(cn->Get(0).prefix(), 16u);
  EXPECT_EQ(cn->Get(1).ip().size(), 16u);
  EXPECT_EQ(cn->Get(1).prefix(), 128u);

  auto cnx = LoadIP("geoip.dat", "CNX");
  ASSERT_TRUE(cnx.has_value()) << cnx.error().String();
  ASSERT_EQ(cnx->size(), 1);
  EXPECT_EQ(cnx->Get(0).ip(), V4(9, 9, 9, 0));

  auto cny = LoadIP("geoip.dat", "CNY");
  ASSERT_TRUE(cny.has_value()) << cny.error().String();
  ASSERT_EQ(cny->size(), 1);
  EXPECT_EQ(cny->Get(0).ip(), V4(7, 7, 7, 7));

  auto big = LoadIP("geoip.dat", "BIG");
  ASSERT_TRUE(big.has_value()) << big.error().String();
  ASSERT_EQ(big->size(), 20000);
  EXPECT_EQ(big->Get(19999).ip(), V4(10, 19999 >> 8, 19999 & 0xFF, 0));

  // Codes that are a prefix of a stored code, that extend one, or that differ only in case all
  // miss, so matching is exact and case-sensitive.
  for (const char* code : {"C", "CNZ", "cn", "BIGGER"}) {
    auto r = LoadIP("geoip.dat", code);
    ASSERT_FALSE(r.has_value()) << code;
    // The bare message and the component are checked separately. The component prefix is not part
    // of Message().
    EXPECT_EQ(r.error().Message(), std::string("code not found in geoip.dat: ") + code);
    EXPECT_EQ(r.error().Component(), "infra/conf");
  }
}

TEST_F(GeodataTest, LoadFileReturnsTheWholeRecord) {
  WriteGeoIP();
  auto rec = LoadFile("geoip.dat", "CN");
  ASSERT_TRUE(rec.has_value()) << rec.error().String();
  rpb::GeoIP g;
  ASSERT_TRUE(g.ParseFromString(*rec));
  EXPECT_EQ(g.country_code(), "CN");
  EXPECT_EQ(g.cidr_size(), 2);
  // The returned bytes are exactly the serialized CN record, with nothing from the entries that
  // follow it.
  EXPECT_EQ(rec->size(), g.ByteSizeLong());
}

TEST_F(GeodataTest, SiteAttributesFilterAfterUpperCasingTheCode) {
  WriteGeoSite();
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  // The code is upper-cased and attribute names match regardless of case. Several attributes must
  // all be present, so cn@ADS@Cdn keeps only both.example. An attribute nobody carries gives an
  // empty list, not an error.
  const Case cases[] = {
      {"cn", {"plain.example", "ads.example", "both.example", "cdn.example"}},
      {"CN@ads", {"ads.example", "both.example"}},
      {"cn@ADS@Cdn", {"both.example"}},
      {"cn@cdn", {"both.example", "cdn.example"}},
      {"cn@none", {}},
      {"cnx@ads", {"cnx.example"}},
  };
  for (const auto& c : cases) {
    auto r = LoadGeositeWithAttr("geosite.dat", c.name);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().String();
    EXPECT_EQ(Values(*r), c.want) << c.name;
  }
  // The code is taken as given by LoadSite: only the caller upper-cases.
  auto lower = LoadSite("geosite.dat", "cn");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Message(), "code not found in geosite.dat: cn");
}

TEST_F(GeodataTest, SiteCacheSettingReadsNoFile) {
  ::setenv("ZIRN_MPH_CACHE", "/nonexistent/cache", 1);
  // With ZIRN_MPH_CACHE set, LoadSite succeeds for a file that does not exist and returns one
  // empty entry. The attribute path succeeds in the same way.
  auto r = LoadSite("missing.dat", "CN");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  ASSERT_EQ(r->size(), 1);
  EXPECT_EQ(r->Get(0).ByteSizeLong(), 0u);
  auto attr = LoadGeositeWithAttr("missing.dat", "cn@ads");
  ASSERT_TRUE(attr.has_value()) << attr.error().String();
  EXPECT_EQ(attr->size(), 1);
}

TEST_F(GeodataTest, MissingFileNamesTheFileAndCause) {
  auto r = LoadIP("nope.dat", "CN");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to open file: nope.dat");
  // The inner error keeps the system error code, so a caller can tell a missing file from other
  // open failures.
  ASSERT_NE(r.error().inner(), nullptr);
  EXPECT_EQ(r.error().inner()->code(), std::errc::no_such_file_or_directory);
}

TEST_F(GeodataTest, DamagedFilesFailWithoutTrustingLengths) {
  const std::string full = WriteGeoIP();
  // "CN" starts after CNX and BIG; cut inside its body.
  rpb::GeoIPList first_two;
  {
    rpb::GeoIPList all;
    ASSERT_TRUE(all.ParseFromString(full));
    *first_two.add_entry() = all.entry(0);
    *first_two.add_entry() = all.entry(1);
  }
  // The list entries are encoded back to back, so the size of the first two entries alone is the
  // offset where CN's record begins. The cuts below are made relative to it.
  const std::size_t cn_start = first_two.ByteSizeLong();

  struct Case {
    const char* label;
    std::string bytes;
    std::string code;
    std::string error;  // message of the outermost error
  };
  // A cut inside the wanted record's body is reported as truncation. A cut before that record is
  // reached, or inside its header, is reported as not found. Bad lengths, an empty file and a
  // zero-length record end the scan. A record whose code matches but whose body does not parse as
  // a GeoIP gives the unmarshal error.
  const Case cases[] = {
      {"cut in matching body", full.substr(0, cn_start + 8), "CN",
       "truncated record in geoip.dat: CN"},
      {"cut in an earlier body", full.substr(0, cn_start - 5), "CN",
       "code not found in geoip.dat: CN"},
      {"cut in matching header", full.substr(0, cn_start + 3), "CN",
       "code not found in geoip.dat: CN"},
      // A length of 2^40 bytes with the wanted header: refused, not allocated.
      {"huge matching length", std::string("\x0a\x80\x80\x80\x80\x80\x20\x0a\x02" "CN", 11), "CN",
       "truncated record in geoip.dat: CN"},
      {"huge other length", std::string("\x0a\x80\x80\x80\x80\x80\x20\x0a\x02" "US", 11), "CN",
       "code not found in geoip.dat: CN"},
      {"varint overflow", "\x0a" + std::string(10, '\xff') + "\x01", "CN", "varint overflow"},
      {"zero length", std::string("\x0a\x00\x0a\x02" "CN", 6), "CN",
       "code not found in geoip.dat: CN"},
      {"empty file", "", "CN", "code not found in geoip.dat: CN"},
      {"not a GeoIP", std::string("\x0a\x05\x0a\x02" "CN\xff", 7), "CN",
       "error unmarshal IP in geoip.dat: CN"},
  };
  for (const auto& c : cases) {
    WriteFile("geoip.dat", c.bytes);
    auto r = LoadIP("geoip.dat", c.code);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().Message(), c.error) << c.label;
  }
}

TEST_F(GeodataTest, AssetDirectoryFromSettingOrExecutable) {
  // With the fixture's settings in place, assets resolve inside its temporary directory.
  EXPECT_EQ(AssetPath("geoip.dat"), (dir_.path() / "geoip.dat").string());

  ClearSettings();
  ::setenv("ZIRN_LOCATION_ASSET", "/srv/assets", 1);
  EXPECT_EQ(AssetPath("geosite.dat"), "/srv/assets/geosite.dat");

  ClearSettings();
  // With no setting, assets sit next to the running executable, found through /proc/self/exe, so
  // this check needs Linux's procfs.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(AssetPath("geoip.dat"), (exe.parent_path() / "geoip.dat").string());
}

}  // namespace
}  // namespace ze::conf
