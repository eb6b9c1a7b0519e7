#pragma once
// Everything the panel asks the desktop for (message boxes, the font, folder
// and file dialogs, the browser) goes through one replaceable handler each, so
// that tests under the offscreen platform answer them instead of a person.

#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace telquin {

struct MessageRequest {
  MessageRequest() = default;
  MessageRequest(QString title_text, QString message,
                 QMessageBox::Icon box_icon = QMessageBox::NoIcon,
                 QMessageBox::StandardButtons box_buttons = QMessageBox::Ok,
                 QString detailed_text = {})
      : title(std::move(title_text)),
        text(std::move(message)),
        icon(box_icon),
        buttons(box_buttons),
        details(std::move(detailed_text)) {}

  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  // Shown behind the box's "Show Details..." button; "" for none.
  QString details;
};

using MessageHandler =
    std::function<QMessageBox::StandardButton(QWidget* parent, const MessageRequest&)>;
// The face name chosen, or nullopt when the dialog was cancelled.
using FontPicker = std::function<std::optional<QString>(QWidget* parent, const QString& face)>;
// The folder chosen, or "" when the dialog was cancelled.
using FolderPicker =
    std::function<QString(QWidget* parent, const QString& start, const QString& title)>;
// The file chosen to open, or "" when the dialog was cancelled.
using FilePicker =
    std::function<QString(QWidget* parent, const QString& start, const QString& title)>;
using UrlOpener = std::function<bool(const QUrl&)>;

// Each setter returns the handler it replaces; an empty handler restores the
// desktop's own.
MessageHandler SetMessageHandler(MessageHandler handler);
FontPicker SetFontPicker(FontPicker picker);
FolderPicker SetFolderPicker(FolderPicker picker);
FilePicker SetFilePicker(FilePicker picker);
UrlOpener SetUrlOpener(UrlOpener opener);

// A modal message box; returns the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const MessageRequest& request);
std::optional<QString> PickFont(QWidget* parent, const QString& face);
QString PickFolder(QWidget* parent, const QString& start, const QString& title);
QString PickFile(QWidget* parent, const QString& start, const QString& title);
bool OpenUrl(const QUrl& url);

}  // namespace telquin
