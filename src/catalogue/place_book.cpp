/*
 * Keeps two maps under one mutex: exit addresses mapped to the place told and when it was told,
 * and normalised proxy entries mapped to their exit's place.
 */
#include "catalogue/place_book.hpp"

#include "catalogue/proxy_entry.hpp"

void PlaceBook::rememberAddress(const std::string& address, const Place& place) {
  // The clock is read before the lock is taken, so the callback never runs while the mutex is
  // held.
  auto now = now_();
  std::lock_guard lock(mu_);
  // Each insert first drops every address older than kAddressMemory, so the map keeps only recent
  // answers.
  std::erase_if(byAddress_, [&](const auto& told) { return now - told.second.at >= kAddressMemory; });
  byAddress_.insert_or_assign(address, Told{place, now});
}

std::optional<Place> PlaceBook::placeOfAddress(const std::string& address) const {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto found = byAddress_.find(address);
  // The age is checked again here, because an expired answer stays in the map until the next
  // insert.
  if (found == byAddress_.end() || now - found->second.at >= kAddressMemory) return std::nullopt;
  return found->second.place;
}

void PlaceBook::rememberProxy(std::string_view entry, const Place& place) {
  std::string key = normaliseProxyEntry(entry);
  // An entry that normalises to nothing is not stored, so an empty lookup key never finds a place.
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  byProxy_.insert_or_assign(std::move(key), place);
}

std::optional<Place> PlaceBook::placeOfProxy(std::string_view upstreamOrEntry) const {
  std::string key = normaliseProxyEntry(upstreamOrEntry);
  std::lock_guard lock(mu_);
  auto found = byProxy_.find(key);
  if (found == byProxy_.end()) return std::nullopt;
  return found->second;
}
