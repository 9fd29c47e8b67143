#pragma once
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/proxy_address.hpp"

// A proxy entry: "host:port" or "user:password@host:port", optionally behind a scheme that names
// its kind ("http://", "https://", "socks5://", "socks5h://", "socks4a://", "socks4://"; none
// means HTTP), with white space around it allowed. Proxy sellers also write
// "host:port:user:password", which is read as "user:password@host:port".

// The form entries are stored, compared and listed in: trimmed, the seller form rewritten to
// "user:password@host:port", an HTTP entry without its scheme, every other kind behind its scheme
// in lower case ("socks5://u:p@h:1"). An entry with a scheme that names no kind is only trimmed.
std::string normaliseProxyEntry(std::string_view entry);

// The entry as the local proxy should store it: a seller-form entry rewritten as above, its scheme
// prefix kept as written; any other entry exactly as given.
std::string rewriteSellerForm(std::string_view entry);

// The host part: the entry without its scheme, without what precedes the last "@" and without
// what follows the first ":" after that. May be empty.
std::string extractIP(std::string_view entry);

// An entry read the way the local proxy reads its upstream (parseProxyAddress); fails with
// CatalogueErrc::notAProxyEntry.
Result<ProxyAddress> parseProxyEntry(std::string_view entry);

// The proxy URL handed to the HTTP client for a parsed entry, credentials escaped so the client
// reads them back exactly. A socks5 entry is given as socks5h, so the proxy looks names up and the
// probe never does.
std::string proxyUrlOf(const ProxyAddress& entry);
