#pragma once

#include <QString>
#include <QStringList>

// The program's commands without a window, on the same session as the window: the pens found,
// their packages, an install onto one pen or all, backup, restore and eject. Needs a
// QCoreApplication, no display.

// The exit statuses, also in --help and the manual page.
namespace CliStatus {
constexpr int Done = 0; // everything asked for was done
constexpr int Failed = 1; // something asked for was not done: the message says what
constexpr int Usage = 2; // the command line makes no sense
constexpr int NoPen = 3; // no pen, not the pen asked for, or several without --pen
constexpr int Interrupted = 130; // Ctrl-C or a termination: the work under way was taken back
}

// Whether the arguments (without the program's name) ask for a command, not the window: a
// command's name first (Qt's window options aside), or any other option (a wrong one is a usage
// error, never a window). Not for no arguments, nor for package files alone.
bool isCommandLine(const QStringList& arguments);
// Whether the arguments (without the program's name; Qt's window options aside) are package files
// (.dab, .dsb) that exist, at least one.
bool isPackageFileArguments(const QStringList& arguments);
// The help: the commands with their arguments, the options, the exit statuses.
QString commandLineHelp();
// Runs the command (or answers --help and --version); returns the exit status.
int runCommandLine(const QStringList& arguments);
