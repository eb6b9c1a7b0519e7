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

// Runs the command and returns the first line it prints, blanks trimmed.
// Throws AppError naming the program with its exit status and the first line
// of its error output when it fails, prints nothing or runs past
// `timeout_seconds` (then it is killed). Never puts the output in a message.
std::string RunTokenCommand(const std::string& command, int timeout_seconds);

}  // namespace postvane
