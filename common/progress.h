// The progress line of the long-running tools: one call, showProgress(),
// installs it. It is drawn only when standard error is a terminal and
// KRO_PROGRESS is not 0: after half a second (KRO_PROGRESS_DELAY
// milliseconds, for tests), at most four times a second, on one line
// rewritten in place, and erased when each operation ends, so that a
// finished run leaves the terminal as a silent one and a message printed
// after it starts at the left margin. The line is cut to the terminal's
// width (its window size, else COLUMNS, else 80), dropping the counts, then
// the work's name, then the time, so that it never wraps: a wrapped line
// is not rewritten by a carriage return and leaves a trail of lines.
#ifndef KRO_TOOLS_PROGRESS_H
#define KRO_TOOLS_PROGRESS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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

// The columns the line may take: one fewer than the terminal has, since
// text that reaches the last column wraps on some terminals.
inline int room() {
  struct winsize ws;
  int columns = 0;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
  if (columns <= 0) {
    const char *env = getenv("COLUMNS");
    columns = env ? atoi(env) : 0;
  }
  if (columns <= 0) columns = 80;
  return columns - 1;
}

// Blanks what is drawn, as far as the window's width now reaches (it may
// have been made narrower since).
inline void erase(Line *line, int width) {
  const int n = line->shown < width ? line->shown : width;
  if (n > 0) fprintf(stderr, "\r%*s\r", n, "");
  line->shown = 0;
}

inline void draw(void *user, const char *what, long long done, long long total) {
  Line *line = static_cast<Line *>(user);
  if (done >= total) {
    if (line->shown > 0) erase(line, room());
    return;
  }
  const double now = seconds();
  if (now < line->next) return;
  line->next = now + 0.25;
  const int width = room();
  if (line->shown > width) line->shown = width > 0 ? width : 0;
  const long long percent = total > 0 ? done * 100 / total : 0;
  const double taken = now - line->start;
  // The longest form that fits, down to the bare percentage; nothing (and
  // what was drawn erased) on a terminal narrower than that.
  char text[160];
  int n = 0;
  for (int form = 0;; form++) {
    if (form == 0) n = snprintf(text, sizeof text, "%3lld%%  %lld/%lld %s  %.1f s", percent, done, total, what, taken);
    if (form == 1) n = snprintf(text, sizeof text, "%3lld%%  %s  %.1f s", percent, what, taken);
    if (form == 2) n = snprintf(text, sizeof text, "%3lld%%  %.1f s", percent, taken);
    if (form == 3) n = snprintf(text, sizeof text, "%lld%%", percent);
    if (form == 4 || n < 0) {
      erase(line, width);
      return;
    }
    if (n < static_cast<int>(sizeof text) && n <= width) break;
  }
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
