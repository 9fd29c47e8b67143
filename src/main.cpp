#include <cstdio>

int main() {
  std::fputs("Error: the window shell is not built yet\n", stderr);
  return 0;
}
