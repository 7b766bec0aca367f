// annotate: not built yet.
#include <cstdio>

#include "kro.h"

int main() {
  fprintf(stderr, "annotate: not built yet\n");
  return 1;
}
