#pragma once
// The panel's help: one HTML page per help topic, installed beside the
// programs in help/telquin/.

#include <QString>
#include <QStringList>
#include <QUrl>

namespace telquin {

// The page of a help topic (3 Defaults, 4 Test, 5 Fax Status, 6 Status Log,
// 7 About); the Defaults page for any other number.
QString HelpPageName(int topic);

// Folders searched for the pages, in order: the program folder's
// help/telquin, the same beside the running executable, then the source
// tree's docs/help/telquin (a build that was never installed).
QStringList HelpFolders();

// The file URL of the topic's page, or an empty URL when no folder has it.
QUrl HelpUrl(int topic);

}  // namespace telquin
