#pragma once
// Helpers for the panel tests: one QApplication for the whole run, answers
// for every box and dialog, the settings store as a map, a real TelquinSrv
// process, and files that carry a version record.

#include <sys/types.h>

#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_window.h"
#include "panel_dialogs.h"
#include "test_env.h"

namespace telquin::test {

// Every message box, font, folder and URL request of the panel while it
// lives, answered by what the test sets up.
class DesktopDouble {
 public:
  DesktopDouble();
  ~DesktopDouble();

  std::vector<MessageRequest> messages;
  QMessageBox::StandardButton answer = QMessageBox::Ok;

  std::optional<QString> font_answer;  // nullopt: the dialog is cancelled
  QString font_asked;
  QString folder_answer;  // "": cancelled
  QString folder_start, folder_title;
  int folder_calls = 0;
  QString file_answer;  // "": cancelled
  QString file_start, file_title;
  std::vector<QUrl> opened;

 private:
  MessageHandler old_messages_;
  FontPicker old_fonts_;
  FolderPicker old_folders_;
  FilePicker old_files_;
  UrlOpener old_urls_;
};

// Every value of the settings store: "key path\value name" -> text.
std::map<std::string, std::string> StoredSettings();

// A panel in an isolated environment, with the desktop answered.
struct Panel {
  explicit Panel(PanelOptions options = {});
  ~Panel();
  template <typename T>
  T* Find(const char* name) const {
    T* widget = window->findChild<T*>(name);
    if (widget == nullptr && window->objectName() == name)
      widget = qobject_cast<T*>(window.get());
    return widget;
  }
  std::unique_ptr<MainWindow> window;
};

// The test options: no timer unless asked for, no system folders.
PanelOptions QuietOptions();

// Starts <bin>/TelquinSrv with the given arguments and extra environment.
pid_t StartServer(const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {});
void StopServer(pid_t pid);
bool ServerBuilt();

// Links the built TelquinSrv into the program folder, where the panel reads
// its version.
void LinkServerIntoProgramFolder(const std::string& program_folder);

// The entries of a message log, oldest first, as the header describes them.
std::vector<std::string> LogEntries(const std::string& path);

// Waits (a few seconds at most, letting Qt events run) until done() holds.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000);

// A small ELF file that carries a version record with the given pairs.
void WriteVersionedFile(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace telquin::test
