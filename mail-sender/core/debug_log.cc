// The debug log, error reporting and the small file routines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app_error.h"
#include "file_version.h"
#include "postvane.h"
#include "text.h"

namespace postvane {

namespace {

// Formats the current local time. strftime gets 64 bytes, so the expanded text must stay under
// that; the two formats used here give 8 and 20 characters.
std::string Now(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &local);
  return buffer;
}

// A write may take just part of the bytes, so the loop goes on from the count reached so far.
// False means an error stopped it, possibly after part of the bytes went out.
bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A signal that interrupts the call before anything is written is no failure; the same rest is
    // tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Postvane::Today() {
  return Now("%Y%m%d");
}

// The date goes before the last dot: "run.log" with "20240131" gives "run_20240131.log". A name
// with no dot, or with its last dot in front as in ".log", gets the date at the end.
std::string Postvane::AddDateToName(const std::string& name, const std::string& yyyymmdd) {
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    return name.substr(0, dot) + "_" + yyyymmdd + name.substr(dot);
  return name + "_" + yyyymmdd;
}

void Postvane::SetDebug() {
  try {
    // A control that is missing counts as unchecked, so an incomplete control set does not stop
    // the setup.
    auto checked = [this](const char* name) {
      BoundControl* control = Control(name);
      return control != nullptr && control->Checked();
    };
    // The check box can only switch debugging on; a debug_ that is already true stays true when
    // the box is clear.
    if (checked("chkDebug"))
      debug_ = true;
    detail_ = checked("chkDebugDetail");
    if (!debug_)
      return;
    overwrite_ = checked("optOverwrite");
    add_date_ = checked("chkAddDate");
    // A file name that is already set wins over the text box, and the fixed name is used when both
    // are empty.
    if (debug_file_.empty()) {
      BoundControl* box = Control("txtDebugFile");
      debug_file_ = box != nullptr ? box->Text() : "";
      if (debug_file_.empty())
        debug_file_ = "Postvane.log";
    }
    if (add_date_)
      debug_file_ = AddDateToName(debug_file_, Today());
    // Only a bare name gets a directory; a name with a slash, even a relative one, is used as it
    // stands. The date is already in the name by now, so the search for a dot saw no directory
    // part.
    if (debug_file_.find('/') == std::string::npos)
      debug_file_ = AddDirectoryToDebugFile(debug_file_);
    std::string word = "append";
    if (overwrite_) {
      // Overwriting means deleting the old file once here. Every later line is appended, in both
      // modes.
      KillFile(debug_file_);
      word = "overwrite";
    }
    PrintToDebugFile(false, "Open '" + debug_file_ + "' in " + word + " mode for debug log");
  } catch (const telquin::AppError& error) {
    ReportError("SetDebug", "", error.number(), error.description());
  } catch (const std::exception& error) {
    ReportError("SetDebug", "", telquin::kInvalidProcedureCall, error.what());
  }
}

// The command file's directory comes first: with "/srv/job.txt", "Postvane.log" becomes
// "/srv/Postvane.log". Without a slash in command_file_, as in setup mode, the program's folder is
// taken if it can be written.
std::string Postvane::AddDirectoryToDebugFile(const std::string& name) const {
  size_t slash = command_file_.rfind('/');
  if (slash != std::string::npos)
    return command_file_.substr(0, slash) + "/" + name;
  std::string directory = telquin::ProgramFolder();
  // An installed Postvane's folder is no user's to write: the log goes to the
  // user's own state folder instead.
  if (access(directory.c_str(), W_OK) != 0) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // Only absolute values count; a relative or empty one falls through to the next choice, and
    // with neither usable the program's folder stays.
    if (state != nullptr && *state == '/')
      directory = std::string(state) + "/postvane";
    else if (home != nullptr && *home == '/')
      directory = std::string(home) + "/.local/state/postvane";
    // The error is dropped on purpose: if the folder cannot be made, opening the log fails later
    // and the lines are skipped.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
  }
  return directory + "/" + name;
}

void Postvane::PrintToDebugFile(bool detail, const std::string& text,
                                std::initializer_list<std::string> extras) {
  if (!loaded_)
    return;
  if (detail && !detail_)
    return;
  if (debug_file_.empty())
    return;
  std::string clean = text;
  // Bytes outside printable ASCII become blanks one by one, so a line break in the text cannot
  // start a new log line, and a two-byte UTF-8 letter turns into two blanks.
  for (char& c : clean) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 127)
      c = ' ';
  }
  std::string line = Now("%m/%d/%y %H:%M:%S - ") + TrimBlanks(clean);
  for (const std::string& extra : extras)
    line += "\t" + extra;
  line += "\r\n";
  // Never blocks on a FIFO and never writes through a link planted at the
  // name: the log lies in the command file's directory by default.
  int fd =
      ::open(debug_file_.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0)
    return;  // a lost log line must not stop the mail
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so the file tested is the very one
  // written to.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    WriteAll(fd, line);
  ::close(fd);
}

void Postvane::Entry(const std::string& name, std::initializer_list<std::string> extras) {
  if (debug_)
    PrintToDebugFile(false, name, extras);
}

// One of three places gets the error: a message box in setup mode, else the debug log when it is
// on, else the result file, which takes the place of the command file with the description on line
// one and the step on line two.
void Postvane::ReportError(const std::string& procedure, const std::string& step, long number,
                           const std::string& description) {
  if (setup_) {
    ui_.ResetCursor();
    MessageBox("An error has occured.\r\n\tProcedure: " + procedure + "\r\n\tExtra Info: " + step +
                   "\r\n\tError Number: " + std::to_string(number) +
                   "\r\n\tError Description: " + description,
               16, std::string(kProgramTitle));
    return;
  }
  if (debug_) {
    PrintToDebugFile(false, "An error has occured.");
    PrintToDebugFile(false, "Procedure: " + procedure);
    PrintToDebugFile(false, "Extra Info: " + step);
    PrintToDebugFile(false, "Error Number: " + std::to_string(number));
    PrintToDebugFile(false, "Error Description: " + description);
    return;
  }
  // The two-line result file; every failure here is ignored.
  try {
    ReplaceWithNewFile(command_file_, ResultLine(description) + "\r\n" + ResultLine(step) + "\r\n");
  } catch (const telquin::AppError&) {
  }
}

// The log shows a title only when the caller gave one; the box falls back to the program title.
int Postvane::MessageBox(const std::string& text, int style, std::optional<std::string> title) {
  if (title) {
    Entry("MessageBox", {text, std::to_string(style), *title});
  } else {
    Entry("MessageBox", {text, std::to_string(style)});
  }
  return ui_.ShowMessageBox(text, style, title.value_or(kProgramTitle));
}

// lstat looks at the name itself, so a symbolic link is removed and its target stays. Directories
// and missing files are passed over silently.
void Postvane::KillFile(const std::string& path) {
  Entry("KillFile", {path});
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
    ::unlink(path.c_str());
}

// Unlike KillFile this follows links, so a link to a missing target counts as absent, and so does
// a directory.
bool Postvane::FileExists(const std::string& path) {
  Entry("FileExists", {path});
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace postvane
