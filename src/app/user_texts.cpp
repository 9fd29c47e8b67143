#include "app/user_texts.hpp"

#include <span>

namespace {

// Rows are added beside the subsystem's own error codes as each subsystem names its failures.
const UserTextRow kRows[] = {
    {std::error_code(), "", false},
};

}  // namespace

std::string userText(const Error& error) {
  for (const auto& row : std::span(kRows)) {
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  return error.detail;
}
