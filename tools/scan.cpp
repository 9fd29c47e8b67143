// Runs a proxy scan, or the current exit address check, as the page would see it.
//   scan [--echo-url URL] [--geo-url URL] [--list-url URL]... [--ca-file FILE]
//   scan --current-ip 127.0.0.1:PORT [--geo-url URL]
// Options left out keep the build's settings; data files are found from the working directory.
#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/user_texts.hpp"
#include "catalogue/geo.hpp"
#include "common/url.hpp"
#include "platform/file_io.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: scan [--echo-url URL] [--geo-url URL] [--list-url URL]... [--ca-file FILE]"
    " | scan --current-ip 127.0.0.1:PORT [--geo-url URL]";

struct Options {
  Settings settings = buildSettings();
  std::optional<std::string> currentIp;
};

bool isHttpUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

bool isLoopbackAddr(std::string_view addr) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!addr.starts_with(kHost)) return false;
  return parsePort(addr.substr(kHost.size())).value_or(0) != 0;
}

Result<Options> parse(int argc, char** argv) {
  constexpr std::string_view kOptions[] = {"--echo-url", "--geo-url", "--list-url", "--ca-file", "--current-ip"};
  Options options;
  std::set<std::string_view> seen;
  size_t lists = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    std::string name(option);
    if (std::ranges::find(kOptions, option) == std::end(kOptions)) return fail("unknown option '" + name + "'");
    if (i + 1 >= argc) return fail(name + " needs a value");
    std::string value = argv[++i];
    bool repeated = !seen.insert(option).second;
    if (repeated && option != "--list-url") return fail(name + " given twice");
    if (option.ends_with("-url") && !isHttpUrl(value)) return fail("bad URL for " + name + ": '" + value + "'");
    if (option == "--echo-url") {
      options.settings.ipEchoUrl = value;
    } else if (option == "--geo-url") {
      options.settings.geoBaseUrl = value;
    } else if (option == "--list-url") {
      if (lists == options.settings.freeListUrls.size()) return fail("--list-url given more than three times");
      options.settings.freeListUrls[lists++] = value;
    } else if (option == "--ca-file") {
      if (!platform::readWholeFile(value)) return fail("cannot read --ca-file '" + value + "'");
      options.settings.extraCaFile = value;
    } else {
      if (!isLoopbackAddr(value)) return fail("--current-ip wants 127.0.0.1:PORT, not '" + value + "'");
      options.currentIp = value;
    }
  }
  if (options.currentIp && seen.size() > (seen.contains("--geo-url") ? 2u : 1u)) {
    return fail("--current-ip takes only --geo-url besides");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "scan: " << options.error().detail << "; " << kUsage << "\n";
    return 2;
  }
  if (options->currentIp) {
    auto found = checkCurrentIP(*options->currentIp, options->settings);
    std::cout << (found ? *found : userText(found.error())) << "\n";
    return 0;
  }
  App app(options->settings);
  auto result = app.boundMethods().at("ScanProxies")(nlohmann::json::array());
  std::cout << (result ? result->dump() : "[]") << "\n";
  return 0;
}
