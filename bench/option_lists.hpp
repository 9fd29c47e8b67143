#pragma once
// Comma-separated option values of the benchmarks ("--only a,b", "--subjects x,y").
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

// An empty list picks everything.
inline bool listed(const std::vector<std::string>& list, const std::string& name) {
  return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}
