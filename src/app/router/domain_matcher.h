// The domain condition of a routing rule: one matcher over all of the
// rule's domain patterns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace zirn::app::router {
class Domain;
}

namespace ze::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // Whether the domain (any letter case) is covered by one of the patterns.
  virtual bool ApplyDomain(std::string_view domain) const = 0;
};

// Builds the matcher of one rule. Entries of unknown type or that do not
// compile are logged and skipped. When "zirn.mph.cache" names a file, the
// matcher comes from that file under `rule_tag` and `domains` is not read.
Result<std::shared_ptr<const DomainMatcher>> NewDomainMatcher(
    const Context& ctx, const google::protobuf::RepeatedPtrField<::zirn::app::router::Domain>& domains,
    const std::string& rule_tag);

}  // namespace ze::router
