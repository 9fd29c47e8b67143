#include "app/user_texts.hpp"

#include <span>

#include "browser/browser_errors.hpp"

namespace {

const UserTextRow kRows[] = {
    // Browser launch and device identity.
    {BrowserErrc::localProxyNotRunning, "로컬 프록시 서버가 실행 중이지 않습니다."},
    {BrowserErrc::noBrowser, "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다."},
    {BrowserErrc::launchFailed, "브라우저 실행 실패: ", true},
    {BrowserErrc::staleTimeZone, "시간대가 바뀌었습니다. 새 시간대를 적용하려면 브라우저를 다시 시작하세요."},
};

}  // namespace

std::string userText(const Error& error) {
  for (const auto& row : std::span(kRows)) {
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  return error.detail;
}
