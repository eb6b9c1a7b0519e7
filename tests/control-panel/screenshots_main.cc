// Grabs each tab of the panel as docs/screenshots/telquin-<tab>.png, with
// sample settings and a sample log in a throwaway folder; under
// QT_SCALE_FACTOR=2 as telquin-<tab>@2x.png.
//   telquin_screenshots <output folder>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>

#include "main_window.h"
#include "message_log.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: telquin_screenshots <output folder>\n");
    return 2;
  }
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  QTemporaryDir temp;
  const std::string root = temp.path().toStdString();
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/runtime");
  setenv("TELQUIN_HOME", (root + "/home").c_str(), 1);
  setenv("TELQUIN_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("TELQUIN_FAXDB", (root + "/fax.db").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  std::error_code ignored;
  std::filesystem::create_symlink(bin + "/TelquinSrv", root + "/home/TelquinSrv", ignored);

  telquin::WriteSetting("RunInfo", "Run Directory", "/srv/fax/run");
  telquin::WriteSetting("RunInfo", "FaxID", "Orbiston Sales");
  telquin::WriteSetting("RunInfo", "ShowBanner", true);
  telquin::WriteSetting("Control", "ShowDate", true);

  QApplication app(argc, argv);
  telquin::PanelOptions options;
  options.timer_interval_ms = 3600 * 1000;
  telquin::MainWindow window(options);
  if (!window.Form_Load())
    return 1;
  const QString version = window.findChild<QLabel*>("lblTelquinSrvVersion")->text();
  telquin::MessageLogWriter writer;
  writer.OpenMessageFile(root + "/home", version.toStdString());
  for (const char* entry :
       {"Telquin Service Started", "Check directory '/srv/fax/run'",
        "Search for '/srv/fax/run/*.FXI'", "Found file 'INVOICE1.FXI'", "Save 'INVOICE1'"})
    writer.WriteMessage(entry, false, false);
  window.tmrMain_Timer();

  window.show();
  auto* tabs = window.findChild<QTabWidget*>("sstMain");
  const char* names[] = {"defaults", "test", "fax-status", "status-log", "about"};
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QApplication::processEvents();
    const qreal scale = window.devicePixelRatioF();
    const QString suffix = scale == 1.0 ? QString() : QString("@%1x").arg(scale);
    const QString path =
        QDir(argv[1]).filePath(QString("telquin-%1%2.png").arg(names[i]).arg(suffix));
    if (!window.grab().save(path)) {
      std::fprintf(stderr, "telquin_screenshots: cannot write %s\n", path.toLocal8Bit().data());
      return 1;
    }
  }
  window.hide();
  return 0;
}
