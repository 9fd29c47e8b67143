#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Where an exit address is, as the geolocation service told it.
struct Place {
  std::string country, countryCode, city, isp, timezone;
  bool operator==(const Place&) const = default;
};

// What the program has learnt about places, shared by scans, exit checks and the browser launch.
// Safe to use from any thread.
//  - By address: every place the service told, kept for kAddressMemory, so scans in a row ask
//    only for addresses not seen.
//  - By proxy: the place of each proxy entry's exit, as the last scan or exit check through it
//    found it.
class PlaceBook {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kAddressMemory{1};

  explicit PlaceBook(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  void rememberAddress(const std::string& address, const Place& place);
  // The place told for `address` within the last kAddressMemory.
  std::optional<Place> placeOfAddress(const std::string& address) const;

  // `entry` is a proxy entry or an upstream as the local proxy stores it ("http://" in front);
  // both are compared in their normalised form, credentials included.
  void rememberProxy(std::string_view entry, const Place& place);
  std::optional<Place> placeOfProxy(std::string_view upstreamOrEntry) const;

 private:
  struct Told {
    Place place;
    Clock::time_point at;
  };

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // guards the two maps
  std::unordered_map<std::string, Told> byAddress_;
  std::unordered_map<std::string, Place> byProxy_;
};
