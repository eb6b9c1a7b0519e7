#pragma once
// The Status Log viewer: walks the server's message log ring from where the
// last refresh stopped and gathers the new entries, newest first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_error.h"
#include "message_log.h"

namespace telquin {

class StatusLogViewer {
 public:
  // Called with the procedure name, its step text and the error, for the
  // detailed error box.
  using ErrorReporter =
      std::function<void(const std::string& procedure, const std::string& step, const AppError&)>;

  explicit StatusLogViewer(ErrorReporter report_error) : report_error_(std::move(report_error)) {}

  // Opens "Telquin.log" in the folder (creating an empty one when missing,
  // never changing an existing one) and sets the start state. Reports and
  // returns false on failure.
  bool OpenMessageFile(const std::string& program_folder);

  // One refresh: the display lines of the entries written since the last
  // one, newest first, each followed by CR LF; "" when there are none, when
  // the log's version text differs from server_version, or on failure (the
  // state then stays where it was). show_date is asked for each line.
  std::string tmrMain_Timer(const std::string& server_version,
                            const std::function<bool()>& show_date);

  // Clear Log: the header starts the ring over (under the lock of record 1)
  // and the viewer goes back to its start state. Reports and returns false
  // on failure.
  bool cmdClearLog_Click(const std::string& server_version);

  // Start state: nothing shown yet.
  void Reset() {
    last_record_ = 1;
    last_date_ = 0;
  }

  int16_t last_record() const { return last_record_; }
  double last_date() const { return last_date_; }
  bool is_open() const { return reader_ != nullptr && reader_->is_open(); }

 private:
  // Record n into the buffer; reports and returns false on failure.
  bool GetRecord(int16_t n);
  // Adds the line of record n to the gathered lines (oldest first; they are
  // shown newest first); a record that cannot be read adds nothing.
  void AddStatus(int16_t n, std::vector<std::string>& gathered,
                 const std::function<bool()>& show_date);
  // Opens the log again when it is not open or was replaced at its path.
  void Reopen();

  ErrorReporter report_error_;
  std::unique_ptr<MessageLogReader> reader_;
  std::string program_folder_;
  int16_t last_record_ = 1;
  double last_date_ = 0;
  LogRecord buffer_;
};

}  // namespace telquin
