/*
 * Holds the process's one message log writer and drops detail entries before they reach it while
 * detailed logging is off. OpenMessageFile has to succeed before the first entry that passes this
 * filter, or the write throws. A log that cannot be opened is reported to the system log instead.
 */
#include "server_log.h"

#include "file_version.h"
#include "message_log.h"
#include "settings.h"
#include "system_log.h"

namespace telquin {
namespace {

MessageLogWriter& Writer() {
  static MessageLogWriter writer;
  return writer;
}

// A missing or non-numeric value counts as 0, so an incomplete record still gives a version text.
int VersionNumber(const VersionRecord& record, const char* name) {
  auto value = record.Query(std::string("\\Numbers\\") + name);
  return value ? std::atoi(value->c_str()) : 0;
}

}  // namespace

std::string ServerVersionText() {
  auto record = VersionRecord::OfThisProgram();
  if (!record)
    return VersionText(0, 0, 0);
  return VersionText(VersionNumber(*record, "Major"), VersionNumber(*record, "Minor"),
                     VersionNumber(*record, "Revision"));
}

bool OpenMessageFile() {
  try {
    Writer().OpenMessageFile(ProgramFolder(), ServerVersionText());
    return true;
  } catch (const AppError& error) {
    SystemLogError("TelquinSrv", "Error opening log file - " + error.description());
    return false;
  }
}

bool AppendToRunningLog(const std::string& text) {
  try {
    // A writer of its own, in append mode: the shared one stays closed, and the running server's
    // entries are not wiped as a normal open would do.
    MessageLogWriter writer;
    writer.OpenMessageFile(ProgramFolder(), ServerVersionText(), MessageLogWriter::Mode::kAppend);
    writer.WriteMessage(text, false, false);
    return true;
  } catch (const AppError& error) {
    SystemLogError("TelquinSrv", "cannot write to the message log: " + error.description());
    return false;
  }
}

void WriteMessage(const std::string& text, bool detail) {
  // Tested before the open check, so a suppressed detail entry never throws, even with the log
  // closed.
  if (detail && !Settings().detailed_logging)
    return;
  if (!Writer().is_open())
    throw AppError(kBadFileNameOrNumber, "the message log is not open");
  Writer().WriteMessage(text, detail, Settings().detailed_logging);
}

void WriteMessages(const std::vector<std::string>& texts, bool detail) {
  // An empty batch likewise returns without needing an open log.
  if (texts.empty() || (detail && !Settings().detailed_logging))
    return;
  if (!Writer().is_open())
    throw AppError(kBadFileNameOrNumber, "the message log is not open");
  Writer().WriteMessages(texts, detail, Settings().detailed_logging);
}

}  // namespace telquin
