#include "app/user_texts.hpp"

#include <span>

#include "catalogue/catalogue_errors.hpp"

namespace {

// Rows are added beside the subsystem's own error codes as each subsystem names its failures.
const UserTextRow kRows[] = {
    // Proxy catalogue: the exit check.
    {CatalogueErrc::noLocalProxy, "프록시 서버가 초기화되지 않았습니다."},
    {CatalogueErrc::exitCheckFailed, "연결 실패: ", true},
    {CatalogueErrc::answerUnreadable, "응답 파싱 실패"},
    {CatalogueErrc::lookupFailed, "IP 조회 실패"},
};

}  // namespace

std::string userText(const Error& error) {
  for (const auto& row : std::span(kRows)) {
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  return error.detail;
}
