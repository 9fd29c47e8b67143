/*
 * Gives the CommonErrc codes their own error category with short English messages; commonCategory
 * hands out one function-static instance, and codes compare by that identity.
 */
#include "common/error.hpp"

namespace {

class CommonCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane"; }
  std::string message(int value) const override {
    switch (static_cast<CommonErrc>(value)) {
      case CommonErrc::invalidInput: return "invalid input";
      case CommonErrc::invalidAnswer: return "invalid answer";
      case CommonErrc::outsideFailure: return "outside request failed";
      case CommonErrc::tooLarge: return "answer too large";
      case CommonErrc::cancelled: return "cancelled";
    }
    // Values outside the enum's cases fall through to here.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& commonCategory() {
  static const CommonCategory category;
  return category;
}
