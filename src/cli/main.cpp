#include <cstdio>

int main() {
  std::fputs("corvane 0.3.0\n", stdout);
  return 0;
}
