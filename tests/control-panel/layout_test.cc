// The panel's windows as the user sees them, at the scale QT_SCALE_FACTOR
// gives (CTest runs this at 1, 1.5 and 2): no text cut off, no control
// outside the window, at the designed size and at the smallest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "panel_support.h"
#include "service_control.h"
#include "widget_layout_check.h"

namespace telquin {
namespace {

// Puts the newline in front of each fault, so the text can follow straight after a message: faults
// "a" and "b" give two indented lines, and an empty list gives an empty string.
std::string Lines(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults)
    text += "\n  " + fault;
  return text;
}

class PanelLayout : public ::testing::Test {
 protected:
  // Shows the window and then fills it, so the tests measure fields with text in them. Every name
  // here must exist in the panel, because Find returns null for an unknown one and the result is
  // used unchecked.
  PanelLayout() {
    window().show();
    // Values an administrator types, at their usual lengths.
    const std::pair<const char*, const char*> typed[] = {
        {"txtLeft", ".25"},
        {"txtTop", ".5"},
        {"txtCPI", "9.5"},
        {"txtWideCPI", "16"},
        {"txtLPI", "6"},
        {"txtFont", "DejaVu Sans Mono"},
        {"txtFaxID", "+1 555 0100"},
        {"txtInit", "AT&F&C1&D2"},
        {"txtRunDir", "/var/spool/telquin"},
        {"txtPhoneNumber", "555-0100"},
        {"txtRows", "58"},
        {"txtCols", "80"},
        {"txtOverlay", "/var/spool/telquin/INVOICE.FXO"},
    };
    for (const auto& [name, text] : typed)
      panel_.Find<QLineEdit>(name)->setText(text);
    panel_.Find<QListWidget>("lstFaxPort")->addItems({"Software line", "ttyS0: Class 1 modem"});
  }
  MainWindow& window() { return *panel_.window; }

  // Every tab at the window's present size, and every page of a tab's own
  // pages (the Lines tab's account form).
  void ExpectEveryTabFits(const std::string& when) {
    auto* tabs = panel_.Find<QTabWidget>("sstMain");
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      auto* pages = tabs->widget(i)->findChild<QTabWidget*>();
      for (int page = 0; page < (pages != nullptr ? pages->count() : 1); ++page) {
        if (pages != nullptr)
          pages->setCurrentIndex(page);
        QApplication::processEvents();
        const std::vector<std::string> faults = test::LayoutFaults(&window());
        EXPECT_TRUE(faults.empty())
            << when << ", tab " << tabs->tabText(i).toStdString()
            << (pages != nullptr ? ", page " + pages->tabText(page).toStdString() : "") << " at "
            << window().width() << "x" << window().height() << Lines(faults);
      }
    }
  }

  // Built in this order and destroyed in reverse: the panel starts with the isolated environment
  // and the answering handlers in place, and is gone before either is undone.
  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  test::Panel panel_{test::QuietOptions()};
};

TEST_F(PanelLayout, EveryTabFitsAtTheDesignedAndTheSmallestSize) {
  ExpectEveryTabFits("designed size");
  // Far below what the contents need, so Qt stops at the window's minimum size, which the check
  // below confirms.
  window().resize(1, 1);
  QApplication::processEvents();
  EXPECT_EQ(window().size(), window().minimumSize());
  ExpectEveryTabFits("smallest size");

  // The service buttons' captions change with the service's state.
  auto* install = panel_.Find<QPushButton>("cmdInstall");
  auto* service = panel_.Find<QPushButton>("cmdService");
  install->setText("Un&install Ser&vice");
  service->setText("Stop Ser&vice");
  // The loop above left the last tab current. The window is still at its smallest, so the longer
  // captions are measured in the least room.
  panel_.Find<QTabWidget>("sstMain")->setCurrentIndex(0);
  QApplication::processEvents();
  EXPECT_TRUE(test::LayoutFaults(&window()).empty()) << Lines(test::LayoutFaults(&window()));
}

TEST_F(PanelLayout, FaxStatusShowsTheStatusColumnAndOneLineRows) {
  panel_.Find<QTabWidget>("sstMain")->setCurrentIndex(2);
  QApplication::processEvents();
  auto* table = panel_.Find<QTableWidget>("fxmDisplay");
  const int status = 5;
  // An ASSERT, since the widths below mean nothing if column 5 is not the Status column.
  ASSERT_EQ(table->horizontalHeaderItem(status)->text(), "Status");
  // Left edge plus width is the column's right edge in viewport coordinates: a column at 400 that
  // is 100 wide needs a viewport of at least 500.
  EXPECT_LE(table->columnViewportPosition(status) + table->columnWidth(status),
            table->viewport()->width())
      << "Status must be seen without scrolling at the designed size";
  // The stored widths are kept: 20 units for Company as for Status.
  EXPECT_EQ(table->columnWidth(0), table->columnWidth(status));

  table->setRowCount(2);
  table->setItem(0, status, new QTableWidgetItem("Complete"));
  const int text = table->fontMetrics().height();
  // With a font 16 high, a row may be 16 to 31 high: room for one line, but not for two.
  EXPECT_GE(table->rowHeight(0), text);
  EXPECT_LT(table->rowHeight(0), 2 * text) << "a row of one line of text is one line high";
}

TEST_F(PanelLayout, TabKeyFollowsTheDesignedOrder) {
  QWidget* page = panel_.Find<QWidget>("tabDefaults");
  std::vector<std::string> order;
  QWidget* widget = page;
  // The focus chain is a ring through the widgets of the whole window, so the walk ends when it is
  // back at the page. The test comes after the step because the walk also starts there.
  do {
    widget = widget->nextInFocusChain();
    // Leaves out widgets of other pages, and those such as labels that the Tab key does not stop
    // at.
    if (page->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus))
      order.push_back(widget->objectName().toStdString());
  } while (widget != page);
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "txtLeft", "txtTop", "txtCPI", "txtWideCPI", "txtLPI", "txtFont", "cmdFont",
                "txtFaxID", "txtInit", "txtRunDir", "cmdRunDir", "chkRestartServer",
                "chkShowBanner", "lstFaxPort", "cmdInstall", "cmdService", "cmdDefault", "cmdOK"}));
}

TEST_F(PanelLayout, ALongRunDirectoryCanBeReadWhole) {
  const QString tip = "This is the path that will contain the fax files.";
  auto* box = panel_.Find<QLineEdit>("txtRunDir");
  // The box still holds the short path typed by the fixture, so the tip stands alone.
  EXPECT_EQ(box->toolTip(), tip) << "a path that fits needs no second line";
  const QString path = "/srv/telquin/customers/orbiston-sales-and-invoicing/outgoing/faxes/run";
  box->setText(path);
  EXPECT_EQ(box->toolTip(), tip + "\n" + path);
  // Only the width grows, by more than the long path needs; the tip is expected to drop the path
  // once the resize has been processed.
  window().resize(window().width() + 2000, window().height());
  QApplication::processEvents();
  EXPECT_EQ(box->toolTip(), tip) << "wide enough again";
}

TEST_F(PanelLayout, TheInstallationWindowFits) {
  FrmInstall install(&window());
  install.show();
  QApplication::processEvents();
  // The second LayoutFaults call runs only if the check fails, to list the faults in the message.
  EXPECT_TRUE(test::LayoutFaults(&install).empty()) << Lines(test::LayoutFaults(&install));
}

TEST_F(PanelLayout, MessageBoxesStandOverTheirWindow) {
  // Takes the place of the handler desktop_ installed. Nothing is put back here, because desktop_
  // restores the earlier handler when it is destroyed.
  SetMessageHandler({});  // the desktop's own box
  const QRect screen = window().screen()->availableGeometry();
  // A small window in the corner of the screen tells a box centred on the window from one centred
  // on the screen.
  window().resize(window().minimumSize());
  window().move(screen.topLeft());
  QApplication::processEvents();
  QWidget* parent = nullptr;
  QRect box;
  // Queued before the box opens, because ShowErrorBox does not return until the box is closed; the
  // box's own event loop runs this. The captured locals outlive that call.
  QTimer::singleShot(0, [&] {
    QWidget* shown = QApplication::activeModalWidget();
    ASSERT_NE(shown, nullptr);
    parent = shown->parentWidget();
    // Read before done() closes the box, while its place on the screen still counts.
    box = shown->frameGeometry();
    qobject_cast<QMessageBox*>(shown)->done(QMessageBox::Ok);
  });
  window().ShowErrorBox("cmdFax_Click", "Write the test job", AppError(70, "Permission denied"));
  EXPECT_EQ(parent, &window());
  if (screen.contains(window().frameGeometry())) {
    // Centred over the window (the screen may be too small at 2x to say).
    EXPECT_LE((box.center() - window().frameGeometry().center()).manhattanLength(), 4)
        << "box centre " << box.center().x() << "," << box.center().y();
  }
}

}  // namespace
}  // namespace telquin
