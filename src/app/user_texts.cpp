/*
 * Maps error codes from the update, browser, catalogue and SOCKS areas to the user's Korean
 * sentences, and looks them up. userText scans the rows in order, and the first row whose code
 * equals the error's decides. A row with appendsDetail adds the error's detail after its text,
 * which is why those texts end in a separator. An error no row matches keeps its own detail. A new
 * sentence is a new row here, with a code from one of the included enums.
 */
#include "app/user_texts.hpp"

#include <span>

#include "browser/browser_errors.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "common/socks_errors.hpp"
#include "update/update_errors.hpp"

namespace {

// Order matters only when one code is listed twice: the earlier row wins. Rows whose third field
// is true end in a colon, a period or a space because the error's detail is appended right after
// them, as the launch-failed row is followed by the system's message.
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
    {UpdateErrc::launcherWriteFailed, "업데이터 런처 작성 실패: ", true},
    {UpdateErrc::alreadyInstalling, "업데이트를 이미 설치하고 있습니다"},
    {UpdateErrc::notReplaceable, "이 위치의 프로그램은 스스로 업데이트할 수 없습니다. 설치한 방법(패키지 관리자)으로 업데이트하세요: ", true},
    // Browser launch and device identity.
    {BrowserErrc::localProxyNotRunning, "로컬 프록시 서버가 실행 중이지 않습니다."},
    {BrowserErrc::noBrowser, "Edge 또는 Chrome 실행 파일을 찾을 수 없습니다."},
    {BrowserErrc::launchFailed, "브라우저 실행 실패: ", true},
    {BrowserErrc::staleTimeZone, "시간대가 바뀌었습니다. 새 시간대를 적용하려면 브라우저를 다시 시작하세요."},
    {BrowserErrc::deviceNotSaved, "기기를 갱신하지 못했습니다. 새 기기를 저장할 수 없어 지금 기기를 그대로 사용합니다: ", true},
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
    // A SOCKS upstream's refusals and faults, as the local proxy names them to the exit check.
    {SocksErrc::noAcceptableMethod, "연결 실패: SOCKS 프록시가 인증 방식을 받아들이지 않습니다. 사용자 이름과 비밀번호가 필요한지 확인하세요. ", true},
    {SocksErrc::credentialsRefused, "연결 실패: SOCKS 프록시가 사용자 이름 또는 비밀번호를 거부했습니다. ", true},
    {SocksErrc::credentialsUnusable, "연결 실패: 이 사용자 이름이나 비밀번호는 SOCKS로 보낼 수 없습니다(각각 255바이트 이하, SOCKS4는 비밀번호 없음). ", true},
    {SocksErrc::socks4NeedsAddress, "연결 실패: SOCKS4 프록시는 IPv4 주소로만 연결합니다. 도메인 이름에는 socks4a://를 사용하세요. ", true},
    {SocksErrc::malformedReply, "연결 실패: SOCKS 프록시의 응답 형식이 올바르지 않습니다. ", true},
    {SocksErrc::truncatedReply, "연결 실패: SOCKS 프록시가 응답 도중 연결을 끊었습니다. ", true},
    {SocksErrc::generalFailure, "연결 실패: SOCKS 프록시 서버에 오류가 났습니다. ", true},
    {SocksErrc::notAllowed, "연결 실패: SOCKS 프록시가 이 연결을 허용하지 않습니다. ", true},
    {SocksErrc::networkUnreachable, "연결 실패: SOCKS 프록시에서 대상 네트워크에 닿을 수 없습니다. ", true},
    {SocksErrc::hostUnreachable, "연결 실패: SOCKS 프록시에서 대상 호스트에 닿을 수 없습니다. ", true},
    {SocksErrc::connectionRefused, "연결 실패: 대상 서버가 SOCKS 프록시의 연결을 거부했습니다. ", true},
    {SocksErrc::ttlExpired, "연결 실패: SOCKS 프록시에서 대상까지 가는 중 TTL이 만료되었습니다. ", true},
    {SocksErrc::commandNotSupported, "연결 실패: SOCKS 프록시가 CONNECT 명령을 지원하지 않습니다. ", true},
    {SocksErrc::addressTypeNotSupported, "연결 실패: SOCKS 프록시가 이 주소 형식을 지원하지 않습니다. ", true},
    {SocksErrc::socks4Rejected, "연결 실패: SOCKS4 프록시가 요청을 거부했습니다. ", true},
    {SocksErrc::socks4IdentUnreachable, "연결 실패: SOCKS4 프록시가 identd에 닿을 수 없어 요청을 거부했습니다. ", true},
    {SocksErrc::socks4IdentMismatch, "연결 실패: SOCKS4 프록시가 사용자 ID 불일치로 요청을 거부했습니다. ", true},
    {CatalogueErrc::exitChangeHeld, "연결 차단 중: 출구 IP가 바뀌었습니다. 새 출구 IP를 확인하면 다시 연결됩니다."},
};

}  // namespace

std::string userText(const Error& error) {
  // A linear scan over the fixed array: each call compares the error against every row in turn
  // until one matches.
  for (const auto& row : std::span(kRows)) {
    // Rows whose code is the zero value are skipped, so a row left without a code can never match
    // an error that carries no code.
    if (row.code != error.code || !row.code) continue;
    return row.appendsDetail ? std::string(row.text) + error.detail : std::string(row.text);
  }
  // No row: the detail passes through unchanged, so errors from areas without rows reach the page
  // in their own text.
  return error.detail;
}
