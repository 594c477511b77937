// What every program of the terminal stand-in answers alike: --help and
// --version, and the exit status it reports for a command it ran.
#pragma once

// When arg is "--help" or "--version", prints the help text (usage and
// what the program does) or the version line "PROGRAM (dorv) VERSION" on
// standard output and returns true: the caller then exits with status 0.
// Any other arg: false, nothing printed.
bool tk_tool_info_option(const char *arg, const char *program, const char *help);

// A wait status as a shell reports it: the exit status, or 128 + the
// signal that ended the process; 255 for a status that says neither.
int tk_tool_shell_status(int waitStatus);
