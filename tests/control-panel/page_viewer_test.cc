// The page viewer with real widgets: page by page by mouse and keyboard,
// fitted and at 100 %, a received fax at standard resolution, a file it
// cannot read, and the way in from the fax display.
#include "page_viewer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <filesystem>

#include "fax_control.h"
#include "panel_support.h"
#include "settings.h"
#include "tiff_fixture.h"

namespace telquin {
namespace {

class PageViewerTest : public ::testing::Test {
 protected:
  // Gives each test its own run folder and stores it as the Run Directory setting, before a test
  // creates a panel or a fax control.
  void SetUp() override {
    run_ = env_ / "run";
    std::filesystem::create_directories(run_);
    WriteSetting("RunInfo", "Run Directory", run_);
  }
  template <typename T>
  T* Find(QWidget* window, const char* name) {
    // Searches the descendants of the window, not the window itself. A miss is an EXPECT, since
    // ASSERT cannot be used in a function that returns a value; the caller then gets null.
    T* widget = window->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QString PageText(QWidget* viewer) { return Find<QLabel>(viewer, "lblPage")->text(); }
  // The page as shown (black where darker than mid-grey).
  QImage Shown(QWidget* viewer) {
    return Find<QLabel>(viewer, "imgPage")
        ->pixmap()
        .toImage()
        .convertToFormat(QImage::Format_Grayscale8);
  }

  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  std::string run_;
};

TEST_F(PageViewerTest, TurnsPagesByMouseAndKeyboardAndZooms) {
  std::vector<test::Page> pages;
  // A different seed for each page, so that the dot comparison below can tell page 2 from its
  // neighbours.
  for (int seed = 1; seed <= 3; ++seed)
    pages.push_back(test::PatternPage(1700, 2200, seed));
  test::WritePages(run_ + "/INV.TIF", pages, 200, 200);
  PageViewer viewer;
  ASSERT_TRUE(viewer.OpenFile(QString::fromStdString(run_ + "/INV.TIF")));
  viewer.show();
  viewer.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&viewer));
  EXPECT_EQ(viewer.windowTitle(), "Fax Pages - INV.TIF");
  auto* previous = Find<QPushButton>(&viewer, "cmdPrevious");
  auto* next = Find<QPushButton>(&viewer, "cmdNext");
  EXPECT_EQ(PageText(&viewer), "Page 1 of 3");
  EXPECT_FALSE(previous->isEnabled());

  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(PageText(&viewer), "Page 2 of 3");
  // Sent to the viewer itself, not to the button just clicked, so the window as a whole has to
  // handle the key.
  QTest::keyClick(&viewer, Qt::Key_PageDown);
  EXPECT_EQ(PageText(&viewer), "Page 3 of 3");
  EXPECT_FALSE(next->isEnabled());
  QTest::keyClick(&viewer, Qt::Key_PageDown);  // stays on the last page
  // CurrentPage counts from 0 and the label from 1: index 2 is "Page 3 of 3".
  EXPECT_EQ(viewer.CurrentPage(), 2);
  QTest::keyClick(&viewer, Qt::Key_Home);
  EXPECT_EQ(viewer.CurrentPage(), 0);
  // End goes to index 2 and Page Up back to index 1. The zoom checks below rely on this, as they
  // compare with pages[1].
  QTest::keyClick(&viewer, Qt::Key_End);
  QTest::keyClick(&viewer, Qt::Key_PageUp);
  EXPECT_EQ(PageText(&viewer), "Page 2 of 3");

  // Fitted: the whole page in the window, its proportions kept.
  const QSize room = Find<QScrollArea>(&viewer, "scrPage")->viewport()->size();
  QImage shown = Shown(&viewer);
  EXPECT_LE(shown.width(), room.width());
  EXPECT_LE(shown.height(), room.height());
  // 1700 / 2200 is about 0.773, so a page shown 600 high should be about 464 wide; the tolerance
  // allows for rounding to whole pixels.
  EXPECT_NEAR(double(shown.width()) / shown.height(), 1700.0 / 2200, 0.01);
  // At 100 %: dot for dot, the page's own dots.
  QTest::mouseClick(Find<QPushButton>(&viewer, "cmdActual"), Qt::LeftButton);
  EXPECT_EQ(viewer.zoom(), PageViewer::Zoom::kActual);
  shown = Shown(&viewer);
  // Must hold before the loop, which reads pixels up to these limits.
  ASSERT_EQ(shown.size(), QSize(1700, 2200));
  // Counts the dots whose colour differs, taking grey below 128 as black. Every seventh row is
  // read at full width: 315 rows of 1700 dots, enough to show a shift or a wrong page without
  // reading them all.
  long different = 0;
  for (int y = 0; y < 2200; y += 7)
    for (int x = 0; x < 1700; ++x)
      different += (qGray(shown.pixel(x, y)) < 128) != (pages[1].At(x, y) != 0);
  EXPECT_EQ(different, 0);
  QTest::mouseClick(Find<QPushButton>(&viewer, "cmdFit"), Qt::LeftButton);
  EXPECT_EQ(viewer.zoom(), PageViewer::Zoom::kFit);
  // A screen reader hears which page it is on.
  EXPECT_EQ(Find<QLabel>(&viewer, "imgPage")->accessibleName(), "Page 2 of 3");
}

TEST_F(PageViewerTest, AStandardResolutionFaxLooksAsOnPaper) {
  // Rows twice as tall as the dots are wide: 1100 rows are 11 inches.
  test::WritePages(run_ + "/in.tif", {test::PatternPage(1728, 1078, 4)}, 204, 98);
  PageViewer viewer;
  ASSERT_TRUE(viewer.OpenFile(QString::fromStdString(run_ + "/in.tif")));
  // The size at 100 % does not depend on the window, so the viewer need not be shown first.
  viewer.SetZoom(PageViewer::Zoom::kActual);
  const QImage shown = Shown(&viewer);
  EXPECT_EQ(shown.width(), 1728);
  // 1078 rows at 98 to the inch are 11 inches, which at the 204 dots per inch used across take
  // 1078 * 204 / 98 = 2244 rows. Unstretched, the page would be 1078 high and look squashed.
  EXPECT_NEAR(shown.height(), 1078 * 204 / 98, 1);
}

TEST_F(PageViewerTest, AFileItCannotReadIsNamedWithTheReason) {
  // Begins as a little-endian TIFF does, but has no page to show.
  test::WriteFile(run_ + "/BAD.TIF", "II*\0garbage");
  PageViewer viewer;
  EXPECT_FALSE(viewer.OpenFile(QString::fromStdString(run_ + "/BAD.TIF")));
  EXPECT_TRUE(PageText(&viewer).startsWith("Cannot show the pages: '" +
                                           QString::fromStdString(run_) + "/BAD.TIF'"))
      << PageText(&viewer).toStdString();
  // After a failed open there are no pages, so there is nothing to turn to either.
  EXPECT_EQ(viewer.PageCount(), 0);
  EXPECT_FALSE(Find<QPushButton>(&viewer, "cmdNext")->isEnabled());
}

// Finds the viewer the panel opened by its object name, since the panel hands out no pointer to
// it. Closed viewers are passed over because they are not visible; the cast relies on only a
// PageViewer bearing that name. Returns null if none is open.
PageViewer* OpenViewer() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "frmPages" && widget->isVisible())
      return static_cast<PageViewer*>(widget);
  return nullptr;
}

TEST_F(PageViewerTest, TheFaxDisplayOpensTheSelectedFaxAndAnyFaxFile) {
  test::WritePages(run_ + "/P.TIF",
                   {test::PatternPage(1700, 2200, 1), test::PatternPage(1700, 2200, 2)}, 200, 200);
  {
    // Puts one fax in the queue: the TIFF is imported as a fax file and then sent to a number. The
    // block ends this control before the next one reads the log.
    auto fax = CreateFaxControl(FaxControlRole::kSend);
    fax->ImportFiles(run_ + "/P.FMF", run_ + "/P.TIF", 0);
    fax->SetFaxNumber("5550111");
    fax->SetFaxFiles(run_ + "/P.FMF");
    fax->SendFax();
  }
  std::string fax_file;
  {
    auto fax = CreateFaxControl(FaxControlRole::kDisplay);
    fax->SetLog(kFaxLogPending);
    // The pending log's first entry names the file the viewer is expected to open; its name is
    // compared with the window title below.
    fax_file = fax->LogFaxFile(0);
  }
  // Created after the fax was queued, so that Form_Load finds exactly one row to show.
  test::Panel panel(test::QuietOptions());
  ASSERT_TRUE(panel.window->Form_Load());
  auto* table = panel.Find<QTableWidget>("fxmDisplay");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->contextMenuPolicy(), Qt::ActionsContextMenu);
  // The table's context menu is made of its own actions, so the action is looked up as a child of
  // the table.
  QAction* view = table->findChild<QAction*>("mnuViewPages");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->text(), "&View Pages");

  // Nothing selected: the panel says what to do.
  view->trigger();
  // desktop_ records the message and answers at once, so no box waits for a click.
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Select a fax first.");
  EXPECT_EQ(OpenViewer(), nullptr);

  // Enter on the selected entry shows its fax file.
  panel.window->show();
  panel.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window.get()));
  table->setFocus();
  table->setCurrentCell(0, 0);
  QTest::keyClick(table, Qt::Key_Return);
  PageViewer* viewer = OpenViewer();
  ASSERT_NE(viewer, nullptr);
  // The fax control's own copy of the fax file.
  EXPECT_EQ(viewer->windowTitle().toStdString(),
            "Fax Pages - " + std::filesystem::path(fax_file).filename().string());
  EXPECT_EQ(viewer->PageCount(), 2);
  // Once closed it is no longer visible, so the next OpenViewer call cannot return this one by
  // mistake.
  viewer->close();
  QApplication::processEvents();

  // A received fax, through "Open Fax File...".
  test::WritePages(run_ + "/received.tif", {test::PatternPage(1728, 2200, 5)}, 204, 196);
  QString asked_in;
  // desktop_ does not cover this picker, so the test swaps it and puts the old one back itself.
  // The lambda refers to locals of this test and must not stay installed after it.
  FaxFilePicker old = SetFaxFilePicker([&](QWidget*, const QString& start) {
    asked_in = start;
    return QString::fromStdString(run_ + "/received.tif");
  });
  table->findChild<QAction*>("mnuOpenFaxFile")->trigger();
  SetFaxFilePicker(old);
  // The dialog is to start in the fax spool folder, not in the run folder.
  EXPECT_EQ(asked_in.toStdString(), FaxSpoolFolder());
  viewer = OpenViewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->windowTitle(), "Fax Pages - received.tif");
  EXPECT_EQ(viewer->PageCount(), 1);
  viewer->close();
  QApplication::processEvents();
}

}  // namespace
}  // namespace telquin
