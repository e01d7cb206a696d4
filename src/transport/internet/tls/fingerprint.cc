/*
 * Tells whether a requested client-hello fingerprint name is one this program accepts. The name is
 * searched for by exact match in three fixed tables: presets, modern names and other names.
 */
#include "transport/internet/tls/fingerprint.h"

#include <algorithm>
#include <array>

namespace ze::internet::tls {

namespace {

// Short preset names. Matching is exact, so casing and spacing must already be normalized.
constexpr std::array<std::string_view, 12> kPresets = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "unsafe", "random", "randomized",
    "randomizednoalpn"};

constexpr std::array<std::string_view, 19> kModern = {
    "hellofirefox_99",   "hellofirefox_102",   "hellofirefox_105", "hellofirefox_120", "hellochrome_83",
    "hellochrome_87",    "hellochrome_96",     "hellochrome_100",  "hellochrome_102",  "hellochrome_106_shuffle",
    "hellochrome_120",   "hellochrome_131",    "helloios_13",      "helloios_14",      "helloedge_85",
    "helloedge_106",     "hellosafari_16_0",   "hello360_11_0",    "helloqq_11_1"};

// The first is this program's name for the TLS library's own hello, which
// imitates no browser.
constexpr std::array<std::string_view, 29> kOther = {
    "hellonative",          "hellorandomized",
    "hellorandomizedalpn",  "hellorandomizednoalpn",
    "hellofirefox_auto",    "hellofirefox_55",
    "hellofirefox_56",      "hellofirefox_63",
    "hellofirefox_65",      "hellochrome_auto",
    "hellochrome_58",       "hellochrome_62",
    "hellochrome_70",       "hellochrome_72",
    "helloios_auto",        "helloios_11_1",
    "helloios_12_1",        "helloandroid_11_okhttp",
    "helloedge_auto",       "hellosafari_auto",
    "hello360_auto",        "hello360_7_5",
    "helloqq_auto",         "hellochrome_100_psk",
    "hellochrome_112_psk_shuf", "hellochrome_114_padding_psk_shuf",
    "hellochrome_115_pq",   "hellochrome_115_pq_psk",
    "hellochrome_120_pq"};

// A linear search, which is enough for tables this small. The template size lets one helper serve
// tables of different lengths.
template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

// The caller must lower-case the name first, since every table entry is lower case. A name listed
// here is accepted even when FindTemplate has no template for it.
bool IsKnownFingerprint(std::string_view lower_name) {
  return In(kPresets, lower_name) || In(kModern, lower_name) || In(kOther, lower_name);
}

}  // namespace ze::internet::tls
