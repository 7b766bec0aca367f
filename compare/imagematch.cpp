// imagematch: not built yet.
#include <cstdio>

#include "kro.h"

int main() {
  fprintf(stderr, "imagematch: not built yet\n");
  return 1;
}
