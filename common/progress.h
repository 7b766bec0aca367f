// The progress line of the long-running tools: one call, showProgress(),
// installs it. It is drawn only when standard error is a terminal and
// KRO_PROGRESS is not 0: after half a second (KRO_PROGRESS_DELAY
// milliseconds, for tests), at most four times a second, on one line
// rewritten in place, and erased when each operation ends, so that a
// finished run leaves the terminal as a silent one and a message printed
// after it starts at the left margin.
#ifndef KRO_TOOLS_PROGRESS_H
#define KRO_TOOLS_PROGRESS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kro.h"

namespace progress {

struct Line {
  double start;  // when the tool installed the line
  double next;   // no drawing before this
  int shown;     // columns drawn now, 0 when erased
};

inline double seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline void draw(void *user, const char *what, long long done, long long total) {
  Line *line = static_cast<Line *>(user);
  if (done >= total) {
    if (line->shown > 0) fprintf(stderr, "\r%*s\r", line->shown, "");
    line->shown = 0;
    return;
  }
  const double now = seconds();
  if (now < line->next) return;
  line->next = now + 0.25;
  char text[128];
  int n = snprintf(text, sizeof text, "%3lld%%  %lld/%lld %s  %.1f s", total > 0 ? done * 100 / total : 0,
                   done, total, what, now - line->start);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  // A shorter line covers the end of the longer one before it.
  fprintf(stderr, "\r%s%*s", text, line->shown > n ? line->shown - n : 0, "");
  if (n > line->shown) line->shown = n;
}

}  // namespace progress

inline void showProgress() {
  static progress::Line line;
  const char *setting = getenv("KRO_PROGRESS");
  if ((setting && strcmp(setting, "0") == 0) || !isatty(STDERR_FILENO)) return;
  const char *delay = getenv("KRO_PROGRESS_DELAY");
  line.start = progress::seconds();
  line.next = line.start + (delay && *delay ? atoi(delay) / 1000.0 : 0.5);
  line.shown = 0;
  kroSetProgress(progress::draw, &line);
}

#endif  // KRO_TOOLS_PROGRESS_H
