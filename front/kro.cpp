// kro: the front program for the work beyond the eight tools, one
// subcommand a job, as vips and gdal have. Each subcommand is a function
// of its own; this file only dispatches.
#include <cstdio>
#include <cstring>

#ifdef KRO_HAVE_SERVE
#include "serve.h"
#endif

namespace {

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);  // argv[0] is the subcommand's name
  const char *summary;
};

const Command kCommands[] = {
#ifdef KRO_HAVE_SERVE
    {"serve", kro::serve::serveCommand, "serve KRO2 files over the IIIF Image API, with a viewer page"},
#endif
};

void usage(FILE *to) {
  fprintf(to, "Usage: kro COMMAND [ARGS...]   (kro COMMAND --help for its own)\n");
  for (const Command &c : kCommands) fprintf(to, "  %-8s %s\n", c.name, c.summary);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "kro: no command given\n");
    usage(stderr);
    return 2;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return 0;
  }
  for (const Command &c : kCommands)
    if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  fprintf(stderr, "kro: unknown command %s\n", argv[1]);
  usage(stderr);
  return 2;
}
