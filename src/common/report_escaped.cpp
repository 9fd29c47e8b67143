#include "common/report_escaped.hpp"

#include <cstdio>

void reportEscapedException(const std::string& what, std::exception_ptr e) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    text = x.what();
  } catch (...) {
  }
  // One write, so lines of concurrent reports do not interleave.
  std::string line = "corvane: error in " + what + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
