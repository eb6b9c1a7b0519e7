#pragma once
// The system's own log (syslog, LOG_DAEMON; journald keeps it): where the
// server reports what it cannot write into its message log.

#include <string>

namespace telquin {

// Writes an error entry under the given ident, and the same line to stderr so
// a server run in the foreground shows it too.
void SystemLogError(const std::string& ident, const std::string& text);

}  // namespace telquin
