#include "panel_help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "file_version.h"

#ifndef TELQUIN_SOURCE_DIR
#define TELQUIN_SOURCE_DIR ""
#endif

namespace telquin {

QString HelpPageName(int topic) {
  switch (topic) {
    case 4:
      return "test.html";
    case 5:
      return "fax-status.html";
    case 6:
      return "status-log.html";
    case 7:
      return "about.html";
    case 8:
      return "received.html";
    case 9:
      return "routing.html";
    case 10:
      return "lines.html";
    default:
      return "defaults.html";
  }
}

QStringList HelpFolders() {
  QStringList folders;
  folders << QDir(QString::fromStdString(ProgramFolder())).filePath("help/telquin");
  const QString exe_folder = QCoreApplication::applicationDirPath();
  if (!exe_folder.isEmpty())
    folders << QDir(exe_folder).filePath("help/telquin");
#ifdef TELQUIN_HELP_DIR
  folders << QStringLiteral(TELQUIN_HELP_DIR);
#endif
  const QString source = QStringLiteral(TELQUIN_SOURCE_DIR);
  if (!source.isEmpty())
    folders << QDir(source).filePath("docs/help/telquin");
  // The program folder and the executable's folder can be the same; the first entry stays, so the
  // search order is kept.
  folders.removeDuplicates();
  return folders;
}

QUrl HelpUrl(int topic) {
  const QString page = HelpPageName(topic);
  // The search runs per page, so a page missing from an earlier folder can still come from a later
  // one.
  for (const QString& folder : HelpFolders()) {
    QFileInfo file(QDir(folder).filePath(page));
    if (file.isFile())
      return QUrl::fromLocalFile(file.absoluteFilePath());
  }
  return QUrl();
}

}  // namespace telquin
