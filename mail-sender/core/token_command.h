#pragma once
// The OAuth 2.0 access token for signing in: an administrator names a command
// that prints a fresh token (a helper of the mail provider's tools). It runs
// without a shell, and what it prints goes nowhere but into the sign-in.

#include <string>
#include <vector>

namespace postvane {

// The command split into arguments at blanks; double quotes group blanks into
// one argument, a backslash takes the next character as it is.
std::vector<std::string> SplitCommand(const std::string& command);

// A setting of blanks only names no command: the sign-in uses the password.
bool TokenCommandSet(const std::string& command);

// How long the token command's process group has after SIGTERM before the
// rest of it gets SIGKILL.
constexpr int kTokenCommandGraceMilliseconds = 500;

// Runs the command in a session (and process group) of its own and returns
// the first line it prints that is not blank, blanks trimmed. The bound of
// `timeout_seconds` covers the whole command, from its start to its exit:
// at the bound its whole group is ended (SIGTERM, then SIGKILL after the
// grace) and the run fails, whatever it printed. Once the command itself has
// exited, whatever it left behind in its group is ended the same way.
// Throws AppError naming the program with its exit status and the first line
// of its error output when it fails, prints no token, prints a line that
// cannot be a bearer token, or runs past the bound. Never puts the output in
// a message.
std::string RunTokenCommand(const std::string& command, int timeout_seconds);

}  // namespace postvane
