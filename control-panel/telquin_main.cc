// Telquin: the administrator's window of the Telquin fax server; see Telquin(1).
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "main_window.h"
#include "versions.h"

namespace {

constexpr char kUsage[] =
    "Usage: Telquin [--help] [--version]\n"
    "\n"
    "The control panel of the Telquin fax server: edits the settings the server\n"
    "reads, shows the fax logs and the server's message log live, prints a test\n"
    "page or queues a test fax, and shows the versions of the installed parts.\n"
    "Only one panel runs at a time.\n"
    "\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n"
    "\n"
    "Environment: TELQUIN_HOME (program folder, where Telquin.log and the help\n"
    "pages are looked for), TELQUIN_REGISTRY (settings store), TELQUIN_FAXDB\n"
    "(fax store), XDG_RUNTIME_DIR (where the one-instance lock lives).\n";

}  // namespace

int main(int argc, char** argv) {
  // Plain arguments are answered before any display is needed.
  for (int i = 1; i < argc; ++i) {
    // The scan runs over the raw argv, so either option is answered wherever it stands, even after
    // a Qt option, and the first one met decides: "--version --help" prints the version.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Telquin %s\n", telquin::OwnVersionText().c_str());
      return 0;
    }
  }
  QApplication app(argc, argv);
  // QApplication has taken its own options (-platform, -display ...) out.
  const QStringList rest = QApplication::arguments().mid(1);
  // Anything still left is unknown to both this program and Qt. The first such argument is named
  // on stderr, and status 2 tells a script this apart from the 0 of --help.
  if (!rest.isEmpty()) {
    std::fprintf(stderr, "Telquin: bad argument '%s'\n\n%s", rest.first().toLocal8Bit().constData(),
                 kUsage);
    return 2;
  }
  QApplication::setApplicationName("Telquin");
  // Must come after app, since Qt widgets need a living QApplication; being declared later, the
  // window is also destroyed first. When Form_Load returns false, the program ends with status 0
  // without entering the event loop.
  telquin::MainWindow window;
  if (!window.Form_Load())
    return 0;
  window.show();
  return app.exec();
}
