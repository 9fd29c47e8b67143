#pragma once
// Network and mount namespaces of a test's own, so it can point names at its own servers and
// never reach the machine's network or resolver.
#include <string>
#include <string_view>

namespace testing_support {

// Moves this process (the calling thread, and every thread it starts afterwards) into new network
// and mount namespaces: only a loopback interface (127.0.0.0/8 and ::1, up), and /etc/hosts and
// /etc/resolv.conf replaced by `hosts` and `resolvConf`. Returns an empty text on success, else why
// it could not be done (no privilege for namespaces): callers skip then.
std::string enterPrivateNetwork(std::string_view hosts, std::string_view resolvConf);

}  // namespace testing_support
