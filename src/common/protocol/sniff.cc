/*
 * Defines the sniffers' two non-fatal outcomes as codes of a private error category. Other code
 * tells them apart from real failures by comparing the root error's code.
 */
#include "common/protocol/sniff.h"

#include <system_error>

namespace ze::protocol {
namespace {

enum class SniffErrc { no_clue = 1, need_more_data = 2 };

class SniffCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sniff"; }
  std::string message(int c) const override {
    switch (static_cast<SniffErrc>(c)) {
      case SniffErrc::no_clue:
        return "not enough information for making a decision";
      case SniffErrc::need_more_data:
        return "protocol matches, but need more data to complete sniffing";
    }
    // Reached for a code outside the enum.
    return "sniff error";
  }
};

const std::error_category& Category() {
  static const SniffCategory category;
  return category;
}

// The comparison checks the category as well as the value, so code 1 from an unrelated category
// does not count as NoClue.
bool RootIs(const Error& e, SniffErrc c) {
  return e.Root().code() == std::error_code(static_cast<int>(c), Category());
}

}  // namespace

Error NoClue() { return Error::FromCode({static_cast<int>(SniffErrc::no_clue), Category()}); }
bool IsNoClue(const Error& e) { return RootIs(e, SniffErrc::no_clue); }

Error NeedMoreData() {
  return Error::FromCode({static_cast<int>(SniffErrc::need_more_data), Category()});
}
bool IsNeedMoreData(const Error& e) { return RootIs(e, SniffErrc::need_more_data); }

}  // namespace ze::protocol
