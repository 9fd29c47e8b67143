#include "app/user_texts.hpp"

#include <span>

#include "catalogue/catalogue_errors.hpp"

namespace {

// Rows are added beside the subsystem's own error codes as each subsystem names its failures.
const UserTextRow kRows[] = {
    // Proxy catalogue: the custom file.
    {CatalogueErrc::customFileNotSaved, "커스텀 프록시를 저장하지 못했습니다: ", true},
    // Proxy catalogue: the exit check.
    {CatalogueErrc::noLocalProxy, "프록시 서버가 초기화되지 않았습니다."},
    {CatalogueErrc::exitCheckFailed, "연결 실패: ", true},
    {CatalogueErrc::exitCheckTimedOut, "연결 실패: 응답 시간이 초과되었습니다. ", true},
    {CatalogueErrc::exitCheckRefused, "연결 실패: 연결이 거부되었습니다. ", true},
    {CatalogueErrc::upstreamRefusedCredentials, "연결 실패: 업스트림 프록시가 인증 정보를 거부했습니다."},
    {CatalogueErrc::localProxyError, "연결 실패: ", true},
    {CatalogueErrc::answerUnreadable, "응답 파싱 실패"},
    {CatalogueErrc::lookupFailed, "IP 조회 실패"},
    {CatalogueErrc::geoRateLimited, "IP 조회 실패: 위치 조회 서비스의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요."},
};

}  // namespace

std::string userText(const Error& error) {
  for (const auto& row : std::span(kRows)) {
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  return error.detail;
}
