// kro: the front program; `kro COMMAND ARGS...` runs one subcommand.
#include <cstdio>
#include <cstring>

#include "commands.h"
#ifdef KRO_HAVE_SERVE
#include "serve.h"
#endif

namespace {

// One row per subcommand: its name, its entry and its line in the usage.
struct Command {
  // Compared whole and with case: neither "inf" nor "Info" finds "info".
  const char *name;
  int (*run)(int argc, char **argv);
  const char *summary;
};

// Both the dispatch in main() and the usage text walk this table, so a new row makes a command
// callable and listed at once.
const Command kCommands[] = {
    {"levels", levelsCommand, "levels FILE.kro2         add overview levels to a KRO2 file, in place"},
    {"info", infoCommand, "info FILE [--json]       size, kind, chunk side, compression and levels"},
#ifdef KRO_HAVE_SERVE
    {"serve", kro::serve::serveCommand, "serve FILE.kro2...       serve them over the IIIF Image API, with a viewer page"},
#endif
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void usage(FILE *to) {
  fprintf(to, "Usage: kro COMMAND [ARGUMENTS]\n");
  fprintf(to, "Commands:\n");
  for (const Command &c : kCommands) fprintf(to, "  kro %s\n", c.summary);
  fprintf(to, "'kro COMMAND --help' gives a command's usage.\n");
}

}  // namespace

// Hands the arguments on shifted by one and returns the command's status as its own: `kro info
// a.png` calls infoCommand() with argc 2 and argv[0] "info".
int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return kStatusUsage;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return kStatusOk;
  }
  for (const Command &c : kCommands)
    if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  fprintf(stderr, "kro: unknown command '%s' ('kro --help' lists them)\n", argv[1]);
  return kStatusUsage;
}
