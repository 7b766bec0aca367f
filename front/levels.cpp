// kro levels FILE.kro2: builds the file's overview levels anew, in place.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../common/progress.h"
#include "commands.h"
#include "kro.h"

int levelsCommand(int argc, char **argv) {
  const char *usage = "Usage: kro levels FILE.kro2\n";
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("%s", usage);
    printf("Adds to a KRO2 file every overview level down to one chunk, each half the\n"
           "size of the one above, replacing levels it had; level 0 is kept as it is.\n"
           "KRO_THREADS=N codes N chunks at a time.\n");
    return kStatusOk;
  }
  // A name starting with '-' is taken for a mistyped option; such a file can still be given as
  // ./-name.
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "%s", usage);
    return kStatusUsage;
  }
  const char *path = argv[1];
  struct stat st;
  // stat() follows symbolic links, so a link to a regular file passes the check below, while
  // directories and pipes stop before the library touches them.
  if (stat(path, &st) != 0) {
    fprintf(stderr, "kro levels: %s: %s\n", path, strerror(errno));
    return kStatusFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "kro levels: %s: not a regular file\n", path);
    return kStatusFailed;
  }
  // Called only after the checks, since the time shown and the delay before the first drawing both
  // count from here.
  showProgress();
  if (kroKro2AddLevels(path) != 0) {
    // Fetched once, as the code both picks the message and supplies its text.
    const int code = kroLastError();
    if (code == KRO_E_CORRUPT)
      fprintf(stderr, "kro levels: %s: not a KRO2 file, or damaged\n", path);
    else
      fprintf(stderr, "kro levels: %s: %s; the file is left as it was\n", path, kroErrorText(code));
    return kStatusFailed;
  }
  return kStatusOk;
}
