#pragma once
// The server's message log: opened once at start, one entry per call, detail
// entries only while detailed logging is on (the current settings' flag).

#include <string>
#include <vector>

#include "app_error.h"

namespace telquin {

// Opens (recreating) "Telquin.log" in the program folder with the server's
// version text. On failure writes "Error opening log file - " + description
// to the system log and returns false; the caller then stops the service.
bool OpenMessageFile();

// Adds one always entry to the log of a server that runs already, keeping
// what is there (a second server that does not start says why). False when
// the log can't be written.
bool AppendToRunningLog(const std::string& text);

// Appends one entry. Throws AppError when the log can't be written; the
// calling procedure reports that as its own error.
void WriteMessage(const std::string& text, bool detail);
// Entries in a row, as WriteMessage one by one, at a fraction of the cost.
void WriteMessages(const std::vector<std::string>& texts, bool detail);

// The server's own version text "M.mm.rrrr".
std::string ServerVersionText();

}  // namespace telquin
