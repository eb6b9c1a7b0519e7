#include "status_log.h"

#include <algorithm>

#include "panel_text.h"

namespace telquin {

bool StatusLogViewer::OpenMessageFile(const std::string& program_folder) {
  program_folder_ = program_folder;
  Reset();
  auto reader = std::make_unique<MessageLogReader>();
  try {
    reader->OpenMessageFile(program_folder);
  } catch (const AppError& error) {
    report_error_("OpenMessageFile", "", error);
    reader_.reset();
    return false;
  }
  reader_ = std::move(reader);
  return true;
}

void StatusLogViewer::Reopen() {
  // The server starts a new file at the path when it is started after the
  // old one was removed; the old descriptor would never see its entries.
  // Quiet: the failure to open was reported at start.
  if (reader_ != nullptr && reader_->StillAtPath())
    return;
  auto reader = std::make_unique<MessageLogReader>();
  try {
    reader->OpenMessageFile(program_folder_, reader_ == nullptr
                                                 ? MessageLogReader::IfMissing::kCreateEmpty
                                                 : MessageLogReader::IfMissing::kFail);
  } catch (const AppError&) {
    return;
  }
  reader_ = std::move(reader);
  Reset();
}

bool StatusLogViewer::GetRecord(int16_t n) {
  const std::string step = "Reading record " + std::to_string(n);
  try {
    if (reader_ == nullptr)
      throw AppError(kBadFileNameOrNumber, "cannot read record " + std::to_string(n) + " of " +
                                               MessageLogPath(program_folder_) +
                                               ": the message log is not open");
    buffer_ = reader_->GetRecord(n);
    return true;
  } catch (const AppError& error) {
    report_error_("GetRecord", step, error);
    return false;
  }
}

void StatusLogViewer::AddStatus(int16_t n, std::vector<std::string>& gathered,
                                const std::function<bool()>& show_date) {
  const std::string step = "Get log record " + std::to_string(n);
  try {
    // A record that cannot be read is left out rather than shown with the
    // text of the record read before it.
    if (!GetRecord(n))
      return;
    std::string line = DisplayText(TrimmedText(buffer_));
    if (show_date())
      line = LogDateText(buffer_.date) + " " + line;
    gathered.push_back(std::move(line));
  } catch (const AppError& error) {
    report_error_("AddStatus", step, error);
  }
}

std::string StatusLogViewer::tmrMain_Timer(const std::string& server_version,
                                           const std::function<bool()>& show_date) {
  std::string step;
  try {
    Reopen();
    if (!is_open())
      return "";  // reported when the panel started
    step = "Get first log record";
    if (!GetRecord(1))
      return "";
    const int newest = buffer_.next - 1;
    const int high = std::min<int>(buffer_.high, kLastRecord);
    if (TrimmedText(buffer_) != server_version)
      return "";
    // A header that names no record of the ring is no log to walk.
    if (newest < 1 || newest > kLastRecord)
      return "";

    int last = last_record_;
    if (last == 1) {
      last = newest + 1;
    } else {
      if (!GetRecord(static_cast<int16_t>(last)))
        return "";
      if (buffer_.date != last_date_)
        last = newest + 1;  // the ring has overwritten it since
    }

    std::vector<std::string> gathered;
    if (last < newest) {
      for (int n = last + 1; n <= newest; ++n)
        AddStatus(static_cast<int16_t>(n), gathered, show_date);
    } else if (last > newest) {
      for (int n = last + 1; n <= high; ++n)
        AddStatus(static_cast<int16_t>(n), gathered, show_date);
      for (int n = kFirstEntry; n <= newest; ++n)
        AddStatus(static_cast<int16_t>(n), gathered, show_date);
    }
    last_record_ = static_cast<int16_t>(newest);
    last_date_ = buffer_.date;
    std::string text;
    for (auto line = gathered.rbegin(); line != gathered.rend(); ++line)
      text += *line + "\r\n";
    return text;
  } catch (const AppError& error) {
    report_error_("tmrMain_Timer", step, error);
    return "";
  }
}

bool StatusLogViewer::cmdClearLog_Click(const std::string& server_version) {
  std::string step = "Lock Log File";
  try {
    if (reader_ == nullptr)
      throw AppError(kBadFileNameOrNumber, "cannot clear " + MessageLogPath(program_folder_) +
                                               ": the message log is not open");
    reader_->ClearLog(server_version, buffer_, &step);
  } catch (const AppError& error) {
    report_error_("cmdClearLog_Click", step, error);
    return false;
  }
  Reset();
  return true;
}

}  // namespace telquin
