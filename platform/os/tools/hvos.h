// Subcommand registration of the hvos tool: each tools/hvos_<area>.cpp defines a static HvosCommand.
//   static HvosCommand reg("reg", &regMain, "reg export [key] | reg import <file> | ...");
// The function gets the arguments after the command name (argv[0] is the command name) and returns the exit
// code.
#pragma once

struct HvosCommand {
  using Fn = int (*)(int argc, char** argv);
  HvosCommand(const char* name, Fn fn, const char* usage);
};
