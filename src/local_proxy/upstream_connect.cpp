/*
 * Builds the text of a CONNECT request that asks an upstream proxy for a tunnel to target, adding
 * Basic credentials only when the proxy URL has userinfo.
 */
#include "local_proxy/upstream_connect.hpp"

namespace proxy {

std::string connectRequestText(const Url& proxy, std::string_view target) {
  std::string text = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (proxy.hasUserinfo) text += "Proxy-Authorization: " + basicCredentials(proxy) + "\r\n";
  text += "\r\n";
  return text;
}

}  // namespace proxy
