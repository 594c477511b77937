// --help and --version, answered alike by every program of the terminal
// stand-in.
#pragma once

// When arg is "--help" or "--version", prints the help text (usage and
// what the program does) or the version line "PROGRAM (dorv) VERSION" on
// standard output and returns true: the caller then exits with status 0.
// Any other arg: false, nothing printed.
bool dorvTool_infoOption(const char *arg, const char *program, const char *help);
