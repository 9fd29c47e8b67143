#include "app/user_texts.hpp"

#include <span>

#include "update/update_errors.hpp"

namespace {

// Rows are added beside the subsystem's own error codes as each subsystem names its failures.
const UserTextRow kRows[] = {
    // Update check and installer.
    {UpdateErrc::emptyDownloadUrl, "다운로드 URL이 비어 있습니다"},
    {UpdateErrc::insecureDownloadUrl, "다운로드 URL은 https만 사용할 수 있습니다: ", true},
    {UpdateErrc::downloadRefused, "업데이트 다운로드 실패: ", true},
    {UpdateErrc::downloadTooLarge, "업데이트 다운로드 실패: 파일이 너무 큽니다"},
    {UpdateErrc::notAnExecutable, "다운로드한 파일이 이 시스템의 실행 파일이 아닙니다: ", true},
    {UpdateErrc::signatureUnavailable, "업데이트 서명을 받을 수 없습니다: ", true},
    {UpdateErrc::signingKeyInvalid, "업데이트 서명 키가 올바르지 않습니다"},
    {UpdateErrc::signatureMalformed, "업데이트 서명이 올바르지 않습니다: 서명 형식 오류"},
    {UpdateErrc::signatureInvalid, "업데이트 서명이 올바르지 않습니다"},
    {UpdateErrc::updaterWriteFailed, "업데이터 스크립트 작성 실패: ", true},
    {UpdateErrc::updaterStartFailed, "업데이터 실행 실패: ", true},
    {UpdateErrc::alreadyInstalling, "업데이트를 이미 설치하고 있습니다"},
};

}  // namespace

std::string userText(const Error& error) {
  for (const auto& row : std::span(kRows)) {
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  return error.detail;
}
