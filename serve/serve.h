// `kro serve`: the IIIF Image API over the KRO2 files named at start, and
// a viewer page for each.
#ifndef KRO_SERVE_SERVE_H
#define KRO_SERVE_SERVE_H

namespace kro::serve {

// argv[0] is "serve"; returns the exit status.
int serveCommand(int argc, char **argv);

}  // namespace kro::serve

#endif  // KRO_SERVE_SERVE_H
