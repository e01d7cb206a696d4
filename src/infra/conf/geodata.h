// Country and site lists from the geodata files ("geoip.dat", "geosite.dat"
// and the files named by "ext:" entries) in the asset directory.
//
// A file is a list message whose entries each start with their code, so one
// entry is found by scanning record headers and skipping bodies; only the
// matching record is read whole and decoded.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/errors/errors.h"
#include "zirn/app/router/config.pb.h"

namespace ze::conf {

// Returned as the decoded message's own repeated fields so that the caller
// can Swap them into a rule without copying the entries.
using CidrList = google::protobuf::RepeatedPtrField<::zirn::app::router::CIDR>;
using DomainList = google::protobuf::RepeatedPtrField<::zirn::app::router::Domain>;

// The asset directory ("zirn.location.asset", by default the directory of
// the running executable) joined with `file`.
std::string AssetPath(std::string_view file);

// The serialized entry of `file` whose code is exactly `code` (the caller
// upper-cases it: codes in the files are upper-case).
Result<std::string> LoadFile(std::string_view file, std::string_view code);

// The CIDRs of one GeoIP entry.
Result<CidrList> LoadIP(std::string_view file, std::string_view code);

// The domains of one GeoSite entry. With "zirn.mph.cache" set no file is
// read and the list holds one empty Domain: the matcher then comes from
// that cache.
Result<DomainList> LoadSite(std::string_view file, std::string_view code);

// "cn@ads": the first part upper-cased is the code; every further part
// lower-cased is an attribute key that each kept entry must carry.
Result<DomainList> LoadGeositeWithAttr(std::string_view file, std::string_view code_with_attrs);

}  // namespace ze::conf
