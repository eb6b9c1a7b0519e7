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
#include "page_viewer.h"
#include "settings.h"

namespace {

// A one-page invoice as a business program's PDF: text, rules, a grey band.
std::string SampleInvoicePdf() {
  // Coordinates are in points with y growing upwards, so 730 is near the top of the 792-point
  // page. The grey fill set by "0.85 g" goes back to black with "0 g" before any text, or the
  // letters would come out grey too. The band spans y 600 to 622, around the column headings at
  // 607.
  std::string content =
      "0.85 g 54 600 504 22 re f 0 g\n"
      "BT /F2 20 Tf 54 730 Td (ORBISTON LTD) Tj ET\n"
      "BT /F1 10 Tf 54 712 Td (12 Harbour Road, Leith) Tj ET\n"
      "BT /F2 14 Tf 400 730 Td (INVOICE 10234) Tj ET\n"
      "BT /F1 10 Tf 400 712 Td (15 December 2026) Tj ET\n"
      "BT /F2 10 Tf 60 607 Td (Item) Tj 300 0 Td (Qty) Tj 80 0 Td (Amount) Tj ET\n"
      "0.5 w 54 590 m 558 590 l S\n";
  const char* items[] = {"Toner cartridge, black", "Paper A4, 5 reams", "Service visit",
                         "Fax line rental, December"};
  // Rows go down 18 points at a time, from y 570 to 516, which keeps them above the rule at 490.
  // The amounts are 40, 75, 110 and 145, which add up to the 370.00 written as fixed text below; a
  // change to the rows or the formula needs a new total there.
  for (int i = 0; i < 4; ++i)
    content += "BT /F1 10 Tf 60 " + std::to_string(570 - 18 * i) + " Td (" + items[i] +
               ") Tj 300 0 Td (" + std::to_string(i + 1) + ") Tj 80 0 Td (" +
               std::to_string(40 + 35 * i) + ".00) Tj ET\n";
  content += "54 490 m 558 490 l S BT /F2 12 Tf 380 470 Td (Total  370.00) Tj ET\n";
  // Array position plus one is the object number, and the "2 0 R" style references rely on that
  // order. /Length counts the bytes of content alone, without the newline added before endstream.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << "
      "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> /F2 << /Type /Font "
      "/Subtype /Type1 /BaseFont /Helvetica-Bold >> >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < 4; ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line, as the
    // cross-reference table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Five entries: the free entry 0 and the four objects. /Size in the trailer has to agree.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter n, a space and a newline. With the closing null that is 21, which fits in 24.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: telquin_screenshots <output folder>\n");
    return 2;
  }
  // Resolved from the running program itself, so the server beside it is found whatever the
  // working directory is.
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  // Declared ahead of the application and the windows, so the folder is removed after they are
  // gone.
  QTemporaryDir temp;
  const std::string root = temp.path().toStdString();
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/runtime");
  // These are set before the first setting is written and before the window exists; the final 1
  // replaces values inherited from the caller's shell.
  setenv("TELQUIN_HOME", (root + "/home").c_str(), 1);
  setenv("TELQUIN_REGISTRY", (root + "/registry.db").c_str(), 1);
  setenv("TELQUIN_FAXDB", (root + "/fax.db").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  std::error_code ignored;
  // The error_code overload keeps a failure here from throwing, so the screenshots go on without
  // the link.
  std::filesystem::create_symlink(bin + "/TelquinSrv", root + "/home/TelquinSrv", ignored);

  telquin::WriteSetting("RunInfo", "Run Directory", "/srv/fax/run");
  telquin::WriteSetting("RunInfo", "FaxID", "Orbiston Sales");
  telquin::WriteSetting("RunInfo", "ShowBanner", true);
  telquin::WriteSetting("Control", "ShowDate", true);

  QApplication app(argc, argv);
  telquin::PanelOptions options;
  // One hour, far longer than the grabs take, so the timer does not change the display between two
  // pictures. tmrMain_Timer is called by hand below instead.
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
  // In tab order, since the index picks both the tab and the file name. The loop ends at the
  // shorter of the two, so an added tab gets no picture until it has a name here.
  const char* names[] = {"defaults", "test",     "fax-status", "status-log",
                         "about",    "received", "routing",    "lines"};
  for (int i = 0; i < tabs->count() && i < static_cast<int>(std::size(names)); ++i) {
    tabs->setCurrentIndex(i);
    // Lets the newly chosen tab be laid out and painted before it is grabbed.
    QApplication::processEvents();
    const qreal scale = window.devicePixelRatioF();
    // Scale 1 gives no suffix, 2 gives "@2x" and 1.5 gives "@1.5x".
    const QString suffix = scale == 1.0 ? QString() : QString("@%1x").arg(scale);
    const QString path =
        QDir(argv[1]).filePath(QString("telquin-%1%2.png").arg(names[i]).arg(suffix));
    if (!window.grab().save(path)) {
      std::fprintf(stderr, "telquin_screenshots: cannot write %s\n", path.toLocal8Bit().data());
      return 1;
    }
  }

  // The Lines tab's other pages of the account form.
  if (auto* pages = window.findChild<QTabWidget*>("tabAccount")) {
    tabs->setCurrentIndex(tabs->count() - 1);
    const char* page_names[] = {"basic", "tls", "advanced"};
    // Starts at 1 because the loop above has already taken the Lines tab with its first page;
    // "basic" just keeps the names in step with the page indexes.
    for (int i = 1; i < pages->count() && i < static_cast<int>(std::size(page_names)); ++i) {
      pages->setCurrentIndex(i);
      QApplication::processEvents();
      const qreal scale = window.devicePixelRatioF();
      const QString suffix = scale == 1.0 ? QString() : QString("@%1x").arg(scale);
      const QString path =
          QDir(argv[1]).filePath(QString("telquin-lines-%1%2.png").arg(page_names[i]).arg(suffix));
      if (!window.grab().save(path)) {
        std::fprintf(stderr, "telquin_screenshots: cannot write %s\n", path.toLocal8Bit().data());
        return 1;
      }
    }
  }

  // The page viewer on an invoice as the server faxes it.
  const std::string pdf = root + "/INVOICE10234.PDF";
  if (FILE* file = std::fopen(pdf.c_str(), "wb")) {
    const std::string bytes = SampleInvoicePdf();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  telquin::PageViewer viewer(&window);
  viewer.OpenFile(QString::fromStdString(pdf));
  viewer.resize(560, 700);
  viewer.show();
  QApplication::processEvents();
  // Fitted after the resize, the show and the event pass, when the viewer has its final size.
  viewer.SetZoom(telquin::PageViewer::Zoom::kFit);
  const QString viewer_path = QDir(argv[1]).filePath("telquin-pages.png");
  if (!viewer.grab().save(viewer_path)) {
    std::fprintf(stderr, "telquin_screenshots: cannot write %s\n",
                 viewer_path.toLocal8Bit().data());
    return 1;
  }
  viewer.hide();
  window.hide();
  return 0;
}
