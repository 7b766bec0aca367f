// imagemeta: not built yet.
#include <cstdio>

#include "kro.h"

int main() {
  fprintf(stderr, "imagemeta: not built yet\n");
  return 1;
}
