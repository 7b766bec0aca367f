// The subcommands of the front program `kro`: each is one entry function
// taking the arguments after the command's name (argv[0] is the name),
// printing its own usage and messages, and returning the exit status.
#ifndef KRO_FRONT_COMMANDS_H
#define KRO_FRONT_COMMANDS_H

// Status of a run: done, failed (the reason on standard error), bad use.
enum { kStatusOk = 0, kStatusFailed = 1, kStatusUsage = 2 };

int levelsCommand(int argc, char **argv);
int infoCommand(int argc, char **argv);

#endif  // KRO_FRONT_COMMANDS_H
