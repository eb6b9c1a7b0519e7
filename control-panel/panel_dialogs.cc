#include "panel_dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFontDialog>
#include <utility>

namespace telquin {
namespace {

QMessageBox::StandardButton DesktopMessage(QWidget* parent, const MessageRequest& request) {
  // The system's texts break lines with CR LF.
  QString text = request.text;
  text.replace("\r\n", "\n");
  // Over its window, not in the middle of the screen.
  QMessageBox box(request.icon, request.title, text, request.buttons, parent);
  box.setDetailedText(request.details);
  // exec blocks until the box is closed, so the caller gets the answer as a plain return value.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// The given face is only the dialog's starting choice; a cancel is told apart from a chosen face
// by nullopt.
std::optional<QString> DesktopFont(QWidget* parent, const QString& face) {
  QFontDialog dialog(QFont(face), parent);
  // Scalable screen fonts only; size and style are not used.
  dialog.setOption(QFontDialog::ScalableFonts);
  if (dialog.exec() != QDialog::Accepted)
    return std::nullopt;
  return dialog.selectedFont().family();
}

QString DesktopFolder(QWidget* parent, const QString& start, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, start);
}

QString DesktopFile(QWidget* parent, const QString& start, const QString& title) {
  return QFileDialog::getOpenFileName(parent, title, start);
}

bool DesktopOpen(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

MessageHandler& Messages() {
  static MessageHandler handler = DesktopMessage;
  return handler;
}
FontPicker& Fonts() {
  static FontPicker picker = DesktopFont;
  return picker;
}
FolderPicker& Folders() {
  static FolderPicker picker = DesktopFolder;
  return picker;
}
FilePicker& Files() {
  static FilePicker picker = DesktopFile;
  return picker;
}
UrlOpener& Urls() {
  static UrlOpener opener = DesktopOpen;
  return opener;
}

// The old handler is moved out before the slot is overwritten, so a caller can keep it and put it
// back later. The callers name Handler explicitly because the desktop argument is a plain
// function, from which it cannot be deduced.
template <typename Handler>
Handler Replace(Handler& slot, Handler handler, Handler desktop) {
  Handler old = std::move(slot);
  slot = handler ? std::move(handler) : std::move(desktop);
  return old;
}

}  // namespace

MessageHandler SetMessageHandler(MessageHandler handler) {
  return Replace<MessageHandler>(Messages(), std::move(handler), DesktopMessage);
}
FontPicker SetFontPicker(FontPicker picker) {
  return Replace<FontPicker>(Fonts(), std::move(picker), DesktopFont);
}
FolderPicker SetFolderPicker(FolderPicker picker) {
  return Replace<FolderPicker>(Folders(), std::move(picker), DesktopFolder);
}
FilePicker SetFilePicker(FilePicker picker) {
  return Replace<FilePicker>(Files(), std::move(picker), DesktopFile);
}
UrlOpener SetUrlOpener(UrlOpener opener) {
  return Replace<UrlOpener>(Urls(), std::move(opener), DesktopOpen);
}

QMessageBox::StandardButton ShowMessage(QWidget* parent, const MessageRequest& request) {
  return Messages()(parent, request);
}
std::optional<QString> PickFont(QWidget* parent, const QString& face) {
  return Fonts()(parent, face);
}
QString PickFolder(QWidget* parent, const QString& start, const QString& title) {
  return Folders()(parent, start, title);
}
QString PickFile(QWidget* parent, const QString& start, const QString& title) {
  return Files()(parent, start, title);
}
bool OpenUrl(const QUrl& url) {
  return Urls()(url);
}

}  // namespace telquin
