#pragma once
// What telquin-log prints: entries as readable lines, and the follower that
// finds the entries written since it last looked.

#include <string>
#include <vector>

#include "message_log.h"

namespace telquin {

// "YYYY-MM-DD HH:MM:SS  text"; each further line of the text (CR LF, CR or LF
// inside it) on a line of its own, indented under the text. Lines that are not
// UTF-8 are taken as Windows-1252; control characters show as \xNN; a date
// that is not one shows as xxxx-xx-xx xx:xx:xx.
std::string FormatEntry(const LogRecord& record);

// Walks the ring of a log from where it stopped last time, with the same
// record locks as the panel. Starts over from record 2 when the log was
// cleared or the server restarted since.
class LogFollower {
 public:
  explicit LogFollower(MessageLogReader& reader) : reader_(reader) {}

  struct Batch {
    std::vector<LogRecord> entries;  // oldest first
    bool started_over = false;       // the log began anew since the last batch
    bool header_valid = true;        // record 1 names a record of the ring
    bool missed_entries = false;     // some were overwritten before we read them
  };
  // All entries of the current run on the first call, then the new ones.
  Batch Poll();
  // Forget what was shown: the next Poll returns the whole log again.
  void Reset() { last_record_ = 1, last_date_ = 0; }

 private:
  MessageLogReader& reader_;
  int16_t last_record_ = 1;  // 1: nothing shown yet
  double last_date_ = 0;
};

}  // namespace telquin
