/*
 * Sends one error to syslog and stderr; the fixed "%s" keeps percent signs in the text literal.
 */
#include "system_log.h"

#include <syslog.h>

#include <cstdio>

namespace telquin {

void SystemLogError(const std::string& ident, const std::string& text) {
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", text.c_str());
  closelog();
  std::fprintf(stderr, "%s: %s\n", ident.c_str(), text.c_str());
}

}  // namespace telquin
