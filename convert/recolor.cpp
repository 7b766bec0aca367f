// recolor: not built yet.
#include <cstdio>

#include "kro.h"

int main() {
  fprintf(stderr, "recolor: not built yet\n");
  return 1;
}
