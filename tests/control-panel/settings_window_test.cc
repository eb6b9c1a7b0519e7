// The main window as the administrator meets it: start, the settings
// fields, Save Settings, Restore Defaults, close, pickers, size and place,
// help, the About tab, and the one-instance rule. Real widgets offscreen, a
// real settings store.
#include <gtest/gtest.h>

#include <spawn.h>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "fax_columns.h"
#include "file_version.h"
#include "panel_support.h"
#include "panel_text.h"
#include "settings.h"

// Handed to posix_spawn further down, so that the spawned Telquin program gets the same
// environment variables as this test process.
extern char** environ;

namespace telquin {
namespace {

// Ends in a backslash, because section and name are appended to it directly.
constexpr char kProduct[] = "SOFTWARE\\Orbiston\\Telquin\\";

// Builds the full name under which test::StoredSettings() lists a value: Key("Control",
// "StopTimer") gives SOFTWARE\Orbiston\Telquin\Control\StopTimer.
std::string Key(const std::string& section, const std::string& name) {
  return kProduct + section + "\\" + name;
}

// The tests prepare the store with WriteSetting, open a panel with Start(), work its widgets by
// name and then compare the store or the recorded message boxes. The panels are locals of the test
// bodies, so they are gone before env_ and desktop_ are destroyed. One test may open several
// panels in turn, but has to drop the first before the next can load.
class SettingsWindow : public ::testing::Test {
 protected:
  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;

  // Uses EXPECT and not ASSERT because the function returns a value, which ASSERT does not allow.
  // The caller owns the panel; destroying it lets another one start.
  std::unique_ptr<test::Panel> Start() {
    auto panel = std::make_unique<test::Panel>(test::QuietOptions());
    EXPECT_TRUE(panel->window->Form_Load());
    return panel;
  }
  static QString Text(const test::Panel& panel, const char* name) {
    return panel.Find<QLineEdit>(name)->text();
  }
  static void Type(const test::Panel& panel, const char* name, const QString& text) {
    panel.Find<QLineEdit>(name)->setText(text);
  }
  // The detailed error boxes shown so far.
  std::vector<QString> ErrorBoxes() const {
    // Filtered by the opening words, so that plain notices such as the one about a second instance
    // are not counted. The spelling has to match the program's text exactly.
    std::vector<QString> texts;
    for (const MessageRequest& message : desktop_.messages)
      if (message.text.startsWith("An error has occured."))
        texts.push_back(message.text);
    return texts;
  }
};

TEST_F(SettingsWindow, ControlsCarryTheirCaptionsAndToolTips) {
  // Form_Load is not called here: captions and tool tips have to be in place as soon as the window
  // is constructed.
  test::Panel panel(test::QuietOptions());
  EXPECT_EQ(panel.window->windowTitle(), "Telquin");
  auto* tabs = panel.Find<QTabWidget>("sstMain");
  ASSERT_NE(tabs, nullptr);
  QStringList captions;
  for (int i = 0; i < tabs->count(); ++i)
    captions << tabs->tabText(i);
  // The positions matter as well as the texts, since other tests choose tabs by index, such as 2
  // for the fax display and 3 for the log.
  EXPECT_EQ(captions, QStringList({"&Defaults", "&Test", "&Fax Status", "Status &Log", "&About",
                                   "&Received", "R&outing", "Lines (&K)"}));

  struct Control {
    const char* name;
    const char* caption;  // nullptr: not looked at
    // Here nullptr also means not looked at, while an empty string requires that there is no tool
    // tip, as for txtFont.
    const char* tool_tip;
  } controls[] = {
      {"txtLeft", nullptr, "This is the default Left Margin to be used when sending faxes."},
      {"txtTop", nullptr, "This is the default Top Margin to be used when sending faxes."},
      {"txtCPI", nullptr,
       "The Characters Per Inch to be used when sending faxes 80 columns wide or less."},
      {"txtWideCPI", nullptr,
       "The Characters Per Inch to be used when sending faxes wider than 80 columns."},
      {"txtLPI", nullptr, "This is the default Lines Per Inch to be used when sending faxes."},
      {"txtFont", nullptr, ""},
      {"cmdFont", "...", "Click to show a list of fonts on your system to choose from."},
      {"txtFaxID", nullptr, "This will be sent with any faxes to identify you to your customers."},
      {"txtInit", nullptr, "This string will be sent to fax before each fax."},
      {"lstFaxPort", nullptr, "Displays the fax modems on this system. Click to find modems."},
      {"txtRunDir", nullptr, "This is the path that will contain the fax files."},
      {"cmdRunDir", "...", "Show a list of directories on your system to choose from"},
      {"chkRestartServer", "Restart Server on Error:",
       "If this is checked, the server will try to restart after an error."},
      {"chkShowBanner", "Print Banner:",
       "If this is checked, a banner with the date, time, fax ID and page # will print at the "
       "top of every fax."},
      {"cmdInstall", "&Install Service", "Install the Telquin Service."},
      {"cmdService", "Start Ser&vice", "Start the Telquin Service."},
      {"cmdDefault", "&Restore Defaults",
       "Restore the recomended print settings (CPI, LPI, Margins and Font)"},
      {"cmdOK", "&Save Settings", "Save any changes you've made."},
      {"chkDate", "Show Date", "Show the date for each entry on the Status Log."},
      {"chkDetail", "Detailed Logging", "Show more detailed information on the Status Log."},
      {"cmdClearLog", "Clear Log", "Clear the Status Log."},
      {"cmdClip", "Copy Log", "Copy the contents of the Status Log to the clipboard."},
      {"tbsFax", nullptr, "Select to show Pending, Sending, Sent and Failed faxes."},
      {"fraLogging", "Logging", nullptr},
      {"fraTest", "Test Form", nullptr},
      {"Label1", "Telquin", nullptr},
      {"Label2", "Version:", nullptr},
      {"lblTelquinSrv", "TelquinSrv Version:", nullptr},
      {"lblImageMan", "ImageMan Version:", nullptr},
      {"lblFaxMan", "FaxMan Version:", nullptr},
      {"lblLeft", "Left Margin:", nullptr},
      {"lblTop", "Top Margin:", nullptr},
      {"lblCPI", "80 Col CPI:", nullptr},
      {"lblWideCPI", "Wide CPI:", nullptr},
      {"lblLPI", "LPI:", nullptr},
      {"lblFont", "Font:", nullptr},
      {"lblFaxID", "Fax ID:", nullptr},
      {"lblInit", "Fax Init String:", nullptr},
      {"lblRunDir", "Run Directory:", nullptr},
      {"lblFaxPort", "Fax COM Ports:", nullptr},
      {"lblPhoneNumber", "Phone Number:", nullptr},
      {"lblRows", "Rows:", nullptr},
      {"lblCols", "Colums:", nullptr},
      {"lblOverlay", "Overlay Name:", nullptr},
  };
  for (const Control& control : controls) {
    SCOPED_TRACE(control.name);
    QWidget* widget = panel.Find<QWidget>(control.name);
    ASSERT_NE(widget, nullptr);
    if (control.tool_tip != nullptr) {
      EXPECT_EQ(widget->toolTip(), control.tool_tip);
    }
    if (control.caption == nullptr)
      continue;
    // Buttons and check boxes share QAbstractButton, labels have a text and group boxes a title. A
    // widget of another kind leaves the caption empty and so fails the comparison, which is why
    // such rows have nullptr as their caption.
    QString caption;
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
      caption = button->text();
    else if (auto* label = qobject_cast<QLabel*>(widget))
      caption = label->text();
    else if (auto* frame = qobject_cast<QGroupBox*>(widget))
      caption = frame->title();
    EXPECT_EQ(caption, control.caption);
  }
  auto* states = panel.Find<QTabBar>("tbsFax");
  ASSERT_EQ(states->count(), 4);
  EXPECT_EQ(states->tabText(3), "Failed");
  EXPECT_EQ(states->tabToolTip(1), "Show faxes currently being sent");
  EXPECT_NE(panel.Find<QTimer>("tmrMain"), nullptr);
  EXPECT_EQ(panel.Find<QGroupBox>("fraDefaults")->title(), "");
  EXPECT_EQ(panel.Find<QGroupBox>("fraRunInfo")->title(), "");
}

// An empty store has to show the built-in values without writing them back. The whole store is
// compared as one map, so any additional value written during the start makes the test fail.
TEST_F(SettingsWindow, FirstStartShowsTheDefaultsAndStoresOnlyStopTimer) {
  auto panel = Start();
  EXPECT_EQ(Text(*panel, "txtLeft"), ".25");
  EXPECT_EQ(Text(*panel, "txtTop"), ".5");
  EXPECT_EQ(Text(*panel, "txtCPI"), "9.5");
  EXPECT_EQ(Text(*panel, "txtWideCPI"), "16");
  EXPECT_EQ(Text(*panel, "txtLPI"), "6");
  EXPECT_EQ(Text(*panel, "txtFont"), "Lucida Console");
  EXPECT_EQ(Text(*panel, "txtFaxID"), "");
  EXPECT_EQ(Text(*panel, "txtInit"), "");
  EXPECT_EQ(Text(*panel, "txtRunDir"), "");
  EXPECT_EQ(Text(*panel, "txtRows"), "58");
  EXPECT_EQ(Text(*panel, "txtCols"), "80");
  EXPECT_FALSE(panel->Find<QCheckBox>("chkRestartServer")->isChecked());
  EXPECT_FALSE(panel->Find<QCheckBox>("chkShowBanner")->isChecked());
  EXPECT_FALSE(panel->Find<QCheckBox>("chkDetail")->isChecked());
  EXPECT_FALSE(panel->Find<QCheckBox>("chkDate")->isChecked());
  EXPECT_EQ(panel->Find<QTabWidget>("sstMain")->currentIndex(), 0);
  // Help topics are numbered from 3, so the first tab, index 0, has topic 3.
  EXPECT_EQ(panel->window->help_topic(), 3);
  // The designed size, wider where the fax display needs it (layout test).
  EXPECT_GE(panel->window->width(), panel->window->PixelsX(9000));
  EXPECT_EQ(panel->window->height(), panel->window->PixelsY(7200));
  EXPECT_TRUE(desktop_.messages.empty());
  EXPECT_EQ(test::StoredSettings(),
            (std::map<std::string, std::string>{{Key("Control", "StopTimer"), "False"}}));
}

TEST_F(SettingsWindow, StartShowsStoredSettingsAndResumesAStoppedServer) {
  WriteSetting("Defaults", "Left Margin", "1.5");
  WriteSetting("Defaults", "Font", "");  // empty is not absent
  WriteSetting("RunInfo", "FaxID", "ACME 555");
  WriteSetting("RunInfo", "ShowBanner", "True");
  WriteSetting("RunInfo", "RestartServer", "true");  // only "True" is true
  WriteSetting("Control", "DetailedLogging", "True");
  WriteSetting("Control", "StopTimer", "True");
  WriteSetting("SavedSettings", "Rows", "12");
  // Taken after the preparation and before the start. Only StopTimer is altered in this copy
  // afterwards, so the final comparison shows that loading changed no other value.
  auto before = test::StoredSettings();
  auto panel = Start();
  EXPECT_EQ(Text(*panel, "txtLeft"), "1.5");
  // The default font would appear if an empty stored value were treated like a missing one.
  EXPECT_EQ(Text(*panel, "txtFont"), "");
  EXPECT_EQ(Text(*panel, "txtFaxID"), "ACME 555");
  EXPECT_EQ(Text(*panel, "txtRows"), "12");
  EXPECT_TRUE(panel->Find<QCheckBox>("chkShowBanner")->isChecked());
  EXPECT_FALSE(panel->Find<QCheckBox>("chkRestartServer")->isChecked());
  EXPECT_TRUE(panel->Find<QCheckBox>("chkDetail")->isChecked());
  before[Key("Control", "StopTimer")] = "False";
  EXPECT_EQ(test::StoredSettings(), before);
}

TEST_F(SettingsWindow, CloseStoresEditsButNotStopTimer) {
  auto panel = Start();
  // Written after Start(), which sets StopTimer to False itself; earlier it would have been
  // overwritten.
  WriteSetting("Control", "StopTimer", "True");  // the server stopped meanwhile
  // The blanks around the number are there to show that they are trimmed before storing.
  Type(*panel, "txtLeft", "  .75 ");
  Type(*panel, "txtFaxID", "Fax Dept");
  Type(*panel, "txtRows", "30");
  panel->Find<QCheckBox>("chkShowBanner")->setChecked(true);
  panel->window->close();
  // Indexing this map with a missing key yields an empty text. That is enough where a nonempty
  // value is expected; the window measures below are tested with count(), as their values depend
  // on the screen.
  auto stored = test::StoredSettings();
  EXPECT_EQ(stored[Key("Defaults", "Left Margin")], ".75");
  EXPECT_EQ(stored[Key("RunInfo", "FaxID")], "Fax Dept");
  EXPECT_EQ(stored[Key("SavedSettings", "Rows")], "30");
  EXPECT_EQ(stored[Key("RunInfo", "ShowBanner")], "True");
  EXPECT_EQ(stored[Key("RunInfo", "RestartServer")], "False");
  // Closing has to leave the stopped state alone, unlike Save Settings and Restore Defaults, which
  // both set it to False.
  EXPECT_EQ(stored[Key("Control", "StopTimer")], "True");
  // The built-in column layout goes back with a comma after the last width.
  EXPECT_EQ(stored[Key("SavedSettings", "FaxColumns")], BuiltInFaxColumns() + ",");
  for (const char* name : {"Height", "Width", "Top", "Left"})
    EXPECT_TRUE(stored.count(Key("SavedSettings", name))) << name;
}

TEST_F(SettingsWindow, SaveSettingsStoresReloadsAndResumes) {
  auto panel = Start();
  WriteSetting("Control", "StopTimer", "True");
  Type(*panel, "txtCPI", "12");
  Type(*panel, "txtRunDir", "/srv/fax");
  // Saving has to reach two places: the store, read with ReadSetting, and the loaded copy that
  // Settings() returns. The test looks at both, because a save without a reload would leave the
  // second one outdated.
  QTest::mouseClick(panel->Find<QPushButton>("cmdOK"), Qt::LeftButton);
  EXPECT_EQ(ReadSetting("Defaults", "CPI", ""), "12");
  EXPECT_EQ(ReadSetting("RunInfo", "Run Directory", ""), "/srv/fax");
  EXPECT_EQ(Settings().cpi, "12");
  EXPECT_EQ(Settings().run_directory, "/srv/fax");
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");
}

TEST_F(SettingsWindow, RestoreDefaultsAlsoClearsTheInitString) {
  auto panel = Start();
  WriteSetting("Control", "StopTimer", "True");
  Type(*panel, "txtLeft", "2");
  Type(*panel, "txtCPI", "10");
  Type(*panel, "txtFont", "Courier");
  Type(*panel, "txtInit", "ATZ");
  Type(*panel, "txtFaxID", "Shown ID");
  Type(*panel, "txtRunDir", "/srv/shown");
  // These last three entries are not print settings. They are changed to show that Restore
  // Defaults keeps them as they stand on the form and stores them too, without a click on Save
  // Settings.
  panel->Find<QCheckBox>("chkRestartServer")->setChecked(true);
  QTest::mouseClick(panel->Find<QPushButton>("cmdDefault"), Qt::LeftButton);
  EXPECT_EQ(Text(*panel, "txtLeft"), ".25");
  EXPECT_EQ(Text(*panel, "txtCPI"), "9.5");
  EXPECT_EQ(Text(*panel, "txtFont"), "Lucida Console");
  EXPECT_EQ(Text(*panel, "txtInit"), "");
  auto stored = test::StoredSettings();
  EXPECT_EQ(stored[Key("Defaults", "Left Margin")], ".25");
  EXPECT_EQ(stored[Key("Defaults", "Top Margin")], ".5");
  EXPECT_EQ(stored[Key("Defaults", "WideCPI")], "16");
  EXPECT_EQ(stored[Key("Defaults", "LPI")], "6");
  EXPECT_EQ(stored[Key("RunInfo", "FaxInitString")], "");
  EXPECT_EQ(stored[Key("RunInfo", "FaxID")], "Shown ID");
  EXPECT_EQ(stored[Key("RunInfo", "Run Directory")], "/srv/shown");
  EXPECT_EQ(stored[Key("RunInfo", "RestartServer")], "True");
  EXPECT_EQ(stored[Key("Control", "StopTimer")], "False");
  // The loaded copy has to be cleared along with the field and the stored value.
  EXPECT_EQ(Settings().fax_init_string, "");
}

TEST_F(SettingsWindow, StoredWindowMeasuresFollowTheResizeRules) {
  // The stored measures are in twips, 1440 to the inch. At 96 dots per inch a pixel is 15 twips,
  // so the height 9000 becomes 600 pixels, the left edge 1500 becomes 100 and the top 750 becomes
  // 50. The width 5000 lies below the minimum on purpose.
  WriteSetting("SavedSettings", "Width", "5000");
  WriteSetting("SavedSettings", "Height", "9000");
  WriteSetting("SavedSettings", "Left", "1500");
  WriteSetting("SavedSettings", "Top", "750");
  auto panel = Start();
  MainWindow& window = *panel->window;
  // Raised to the smallest width: 6060 twips, or more where the text needs it.
  EXPECT_GE(window.minimumWidth(), window.PixelsX(6060));
  EXPECT_EQ(window.width(), window.minimumWidth());
  EXPECT_EQ(window.height(), window.PixelsY(9000));
  EXPECT_EQ(window.x(), window.PixelsX(1500));
  EXPECT_EQ(window.y(), window.PixelsY(750));
  window.close();
  // Going from twips to pixels and back returns the same number only where it divides evenly, as
  // 9000, 1500 and 750 do by 15 at this density. At others rounding could shift the result, so the
  // comparison is left out.
  if (window.logicalDpiX() == 96 && window.logicalDpiY() == 96) {
    // The width is stored as actually used, after it was raised to the minimum, and not as the
    // 5000 read at the start.
    EXPECT_EQ(ReadSetting("SavedSettings", "Width", ""), SingleText(window.TwipsX(window.width())));
    EXPECT_EQ(ReadSetting("SavedSettings", "Height", ""), "9000");
    EXPECT_EQ(ReadSetting("SavedSettings", "Left", ""), "1500");
    EXPECT_EQ(ReadSetting("SavedSettings", "Top", ""), "750");
  }
}

TEST_F(SettingsWindow, ResizeRulesKeepTheMinimumAndPlaceTheTabs) {
  auto panel = Start();
  MainWindow& window = *panel->window;
  window.show();
  // Below both minimums, 6060 twips wide and 5565 high, so the window has to stop at its smallest
  // size.
  window.resize(window.PixelsX(3000), window.PixelsY(2000));
  QCoreApplication::processEvents();
  // The allowance of 15 twips is one pixel at 96 dots per inch, for the rounding in the
  // conversion.
  EXPECT_GE(window.TwipsX(window.width()), 6060 - 15);
  EXPECT_GE(window.TwipsY(window.height()), 5565 - 15);
  EXPECT_EQ(window.size(), window.minimumSize());

  // The tab control fills the window but for a 120-twip margin; the tabs'
  // layouts give the fax display, the status frame and its text the rest.
  window.resize(window.PixelsX(12000), window.PixelsY(9000));
  // The resize is not complete until its events have been handled; reading the geometry earlier
  // could give the old layout.
  QCoreApplication::processEvents();
  auto* tabs = panel->Find<QTabWidget>("sstMain");
  EXPECT_EQ(tabs->geometry(), QRect(window.PixelsX(120), window.PixelsY(120),
                                    window.width() - 2 * window.PixelsX(120),
                                    window.height() - 2 * window.PixelsY(120)));
  const std::pair<int, const char*> growing[] = {{2, "fxmDisplay"}, {3, "txtStatus"}};
  for (const auto& [tab, name] : growing) {
    // The page has to be the visible one, as a hidden page does not have its layout brought up to
    // date.
    tabs->setCurrentIndex(tab);
    // Set again in each round, because the round before left the window at the larger size.
    window.resize(window.PixelsX(12000), window.PixelsY(9000));
    QCoreApplication::processEvents();
    const QSize before = panel->Find<QWidget>(name)->size();
    window.resize(window.PixelsX(13000), window.PixelsY(9600));
    QCoreApplication::processEvents();
    // The growth is taken from two converted sizes and not from converting 1000 twips, because
    // each conversion rounds. At 15 twips a pixel, 12000 is exactly 800 but 13000 is 866.67, so
    // the two ways could differ by a pixel.
    EXPECT_EQ(panel->Find<QWidget>(name)->size(),
              before + QSize(window.PixelsX(13000) - window.PixelsX(12000),
                             window.PixelsY(9600) - window.PixelsY(9000)))
        << name;
  }

  // Minimised: the rules leave everything as it is.
  const QSize tab_size = tabs->size();
  // Not every platform plugin really minimises a window, so the check that follows is made only if
  // this one did.
  window.showMinimized();
  QCoreApplication::processEvents();
  if (window.isMinimized()) {
    window.resize(window.PixelsX(15000), window.PixelsY(12000));
    QCoreApplication::processEvents();
    EXPECT_EQ(tabs->size(), tab_size);
  }
  window.hide();
}

TEST_F(SettingsWindow, BadStoredColumnsStopLoadingAndCloseKeepsTheSettings) {
  // 43 items: the last width is missing.
  std::string columns = BuiltInFaxColumns();
  // Cuts at the last comma, which takes 44 items down to 43: 21 complete pairs of name and width
  // and a final name without its width.
  columns = columns.substr(0, columns.rfind(','));
  WriteSetting("SavedSettings", "FaxColumns", columns);
  WriteSetting("Defaults", "Left Margin", ".7");
  WriteSetting("RunInfo", "FaxID", "Keep me");
  WriteSetting("SavedSettings", "Width", "8000");
  auto panel = Start();
  auto boxes = ErrorBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(
      boxes[0].startsWith("An error has occured.\r\n\tProcedure: GetFormDefaults\r\n"
                          "\tExtra Info: \r\n\tError Number: 9\r\n"
                          "\tError Description: Subscript out of range"))
      << boxes[0].toStdString();
  EXPECT_EQ(desktop_.messages[0].icon, QMessageBox::Critical);
  EXPECT_EQ(desktop_.messages[0].title, "Telquin");
  // The fields stay blank because loading ended at the columns, before they were filled. For that
  // reason save_on_close() has to be false: storing the blanks on close would wipe the settings
  // that are still good.
  EXPECT_EQ(Text(*panel, "txtLeft"), "");
  EXPECT_EQ(Text(*panel, "txtRows"), "");
  EXPECT_FALSE(panel->window->save_on_close());
  // The columns read before the failure stay.
  EXPECT_EQ(panel->window->fax_columns()[21].name, "Comments");
  // Start went on after the box.
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");

  auto before = test::StoredSettings();
  panel->window->close();
  // The whole store is compared, so neither the blank fields nor a repaired column text nor the
  // window's measures may have been written.
  EXPECT_EQ(test::StoredSettings(), before);
  EXPECT_EQ(ReadSetting("Defaults", "Left Margin", ""), ".7");
  EXPECT_EQ(ReadSetting("SavedSettings", "FaxColumns", ""), columns);

  // Save Settings stores what is shown, on purpose; from then on a close
  // stores the edits as usual.
  panel.reset();
  auto again = Start();
  Type(*again, "txtLeft", ".9");
  QTest::mouseClick(again->Find<QPushButton>("cmdOK"), Qt::LeftButton);
  EXPECT_EQ(ReadSetting("Defaults", "Left Margin", ""), ".9");
  // The default "absent" tells an empty stored value from a missing one. Here the blank field
  // really replaces "Keep me", since the administrator chose to save what is shown.
  EXPECT_EQ(ReadSetting("RunInfo", "FaxID", "absent"), "");
  // The columns go back whole, the missing width from the built-in layout.
  EXPECT_EQ(ReadSetting("SavedSettings", "FaxColumns", ""), BuiltInFaxColumns() + ",");
  // Nothing but a close follows this edit, so finding it in the store shows that saving on close
  // is switched on again.
  Type(*again, "txtTop", ".3");
  again->window->close();
  EXPECT_EQ(ReadSetting("Defaults", "Top Margin", ""), ".3");
}

TEST_F(SettingsWindow, StoredMeasuresBeyondSixteenBitsStopLoading) {
  struct Case {
    const char* name;
    const char* value;
    // 40000 and -32769 lie outside the signed 16-bit range of -32768 to 32767 and are reported as
    // error 6. "high" is not a number and gives error 13.
    long number;
  } cases[] = {{"Height", "40000", 6}, {"Left", "-32769", 6}, {"Top", "high", 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and message list for each case, so that the bad value of one does not affect
    // the next. The panel is declared last and therefore destroyed first, while its environment
    // still exists.
    test::IsolatedEnv env;
    test::DesktopDouble desktop;
    WriteSetting("SavedSettings", c.name, c.value);
    test::Panel panel(test::QuietOptions());
    ASSERT_TRUE(panel.window->Form_Load());
    ASSERT_EQ(desktop.messages.size(), 1u);
    EXPECT_TRUE(desktop.messages[0].text.contains(
        QString("Procedure: GetFormDefaults\r\n\tExtra Info: \r\n\tError Number: %1\r\n")
            .arg(c.number)));
    // An empty field shows that the error ended the loading here too, before the print settings.
    EXPECT_EQ(Text(panel, "txtCPI"), "");
  }
  // A columns text with more than 44 items uses the first 44.
  test::IsolatedEnv env;
  test::DesktopDouble desktop;
  // Three items too many, 47 in place of 44. The surplus has to be ignored without an error box,
  // while the columns within the first 44 keep their names and widths.
  WriteSetting("SavedSettings", "FaxColumns", BuiltInFaxColumns() + ",Extra,5,More");
  test::Panel panel(test::QuietOptions());
  ASSERT_TRUE(panel.window->Form_Load());
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(panel.window->fax_columns()[0].width, 20);
  EXPECT_EQ(panel.window->fax_columns()[19].name, "Priority");
}

TEST_F(SettingsWindow, FontPickerTakesOnlyTheFaceName) {
  auto panel = Start();
  desktop_.font_answer = "DejaVu Sans Mono";
  QTest::mouseClick(panel->Find<QPushButton>("cmdFont"), Qt::LeftButton);
  EXPECT_EQ(desktop_.font_asked, "Lucida Console");
  EXPECT_EQ(Text(*panel, "txtFont"), "DejaVu Sans Mono");
  // An empty optional stands for a cancelled font dialog; the field then has to keep the face
  // chosen before.
  desktop_.font_answer.reset();  // cancelled
  QTest::mouseClick(panel->Find<QPushButton>("cmdFont"), Qt::LeftButton);
  EXPECT_EQ(Text(*panel, "txtFont"), "DejaVu Sans Mono");
}

TEST_F(SettingsWindow, FolderPickerReplacesTheRunDirectoryOrKeepsIt) {
  auto panel = Start();
  Type(*panel, "txtRunDir", "/srv/old");
  // The picker is expected to open at the folder now in the field and to put its answer there in
  // place of the old one.
  desktop_.folder_answer = "/srv/new";
  QTest::mouseClick(panel->Find<QPushButton>("cmdRunDir"), Qt::LeftButton);
  EXPECT_EQ(desktop_.folder_start, "/srv/old");
  EXPECT_EQ(desktop_.folder_title, "Run Directory");
  EXPECT_EQ(Text(*panel, "txtRunDir"), "/srv/new");
  desktop_.folder_answer = "";  // cancelled
  QTest::mouseClick(panel->Find<QPushButton>("cmdRunDir"), Qt::LeftButton);
  // Counting the calls shows that the second click did open the picker, and that the folder stayed
  // because of the empty answer.
  EXPECT_EQ(desktop_.folder_calls, 2);
  EXPECT_EQ(Text(*panel, "txtRunDir"), "/srv/new");
}

TEST_F(SettingsWindow, F1OpensTheHelpPageOfTheCurrentTab) {
  auto panel = Start();
  auto* tabs = panel->Find<QTabWidget>("sstMain");
  const char* pages[] = {"defaults.html", "test.html", "fax-status.html", "status-log.html",
                         "about.html"};
  // Covers tabs 0 to 4, whose help topics run from 3 to 7.
  for (int tab = 0; tab < 5; ++tab) {
    SCOPED_TRACE(tab);
    tabs->setCurrentIndex(tab);
    EXPECT_EQ(panel->window->help_topic(), tab + 3);
    // The key goes to the same field each time, so the page that opens can depend only on the
    // current tab and not on which field received the key.
    QTest::keyClick(panel->Find<QLineEdit>("txtLeft"), Qt::Key_F1);
    // One more opened address per key press: neither a missed press nor a page opened twice would
    // pass.
    ASSERT_EQ(desktop_.opened.size(), static_cast<size_t>(tab + 1));
    const QUrl url = desktop_.opened.back();
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_TRUE(url.toLocalFile().endsWith(QString("help/telquin/") + pages[tab]))
        << url.toString().toStdString();
    // The address has to lead to a help page that is really there, not just to one with the right
    // name.
    EXPECT_TRUE(std::filesystem::exists(url.toLocalFile().toStdString()));
  }
  EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(SettingsWindow, AboutShowsTheVersions) {
  test::LinkServerIntoProgramFolder(env_ / "home");
  // Takes the place of the system folders in the panel's search for components, so the result does
  // not depend on what is installed on the computer running the test.
  test::TempDir system;
  // Just one of the two components gets a file. Its version 8.0 has to appear as 8.0.0000, while
  // the other one, not found in this folder, has to be shown as Unknown.
  test::WriteVersionedFile(system / "libtelquin_imaging.so",
                           {{"\\VarFileInfo\\Translation", "040904B0"},
                            {"\\StringFileInfo\\040904B0\\FileVersion", "8.0"}});
  PanelOptions options = test::QuietOptions();
  options.system_folders = {system.path()};
  test::Panel panel(options);
  ASSERT_TRUE(panel.window->Form_Load());
  int major = 0, minor = 0, patch = 0;
  // The expected text is built from the project's own version number, so a new release needs no
  // change here. All three parts have to be read, or the comparison would be made with zeros.
  ASSERT_EQ(std::sscanf(TELQUIN_PROJECT_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
  const QString expected = QString::fromStdString(VersionText(major, minor, patch));
  EXPECT_EQ(panel.Find<QLabel>("lblTelquinVersion")->text(), expected);
  EXPECT_EQ(panel.Find<QLabel>("lblTelquinSrvVersion")->text(), expected);
  EXPECT_EQ(panel.Find<QLabel>("lblImageManVersion")->text(), "8.0.0000");
  EXPECT_EQ(panel.Find<QLabel>("lblFaxManVersion")->text(), "Unknown");
  EXPECT_EQ(panel.Find<QLabel>("lblCopyright")->text(),
            "Copyright (C) 2026 Orbiston. All rights reserved.");
}

// The three ways a person changes a check box.
enum class Toggle { kMouse, kKeyboard, kScreenReader };

// Changes the box once in the given way. It checks nothing about the outcome itself; the caller
// compares the state before and after.
void ToggleBy(QCheckBox* box, Toggle way) {
  switch (way) {
    case Toggle::kMouse:
      QTest::mouseClick(box, Qt::LeftButton);
      break;
    case Toggle::kKeyboard:
      // The space bar acts on the widget that has the focus, so the box gets it first.
      box->setFocus();
      QTest::keyClick(box, Qt::Key_Space);
      break;
    case Toggle::kScreenReader: {
      QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(box);
      ASSERT_NE(spoken, nullptr);
      ASSERT_NE(spoken->actionInterface(), nullptr);
      spoken->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      break;
    }
  }
}

TEST_F(SettingsWindow, EveryCheckBoxActsAlikeByMouseKeyboardAndScreenReader) {
  auto panel = Start();
  // Shown because mouse and keyboard input are meant to reach a visible box, on the tab chosen
  // below for each one.
  panel->window->show();
  struct Box {
    const char* name;
    const char* spoken;  // the name a screen reader reads
    const char* key;     // the setting it stores
    bool at_once;        // stored by the toggle itself, else by Save Settings
  } boxes[] = {
      {"chkDate", "Show Date", "Control\\ShowDate", true},
      {"chkDetail", "Detailed Logging", "Control\\DetailedLogging", true},
      {"chkRestartServer", "Restart Server on Error:", "RunInfo\\RestartServer", false},
      {"chkShowBanner", "Print Banner:", "RunInfo\\ShowBanner", false},
  };
  auto* tabs = panel->Find<QTabWidget>("sstMain");
  for (const Box& box : boxes) {
    auto* check = panel->Find<QCheckBox>(box.name);
    // The boxes stored at once are on the Status Log tab, index 3; the other two are on the first
    // tab.
    tabs->setCurrentIndex(box.at_once ? 3 : 0);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(check);
    EXPECT_EQ(spoken->text(QAccessible::Name), box.spoken) << box.name;
    // Three changes to a box that starts unticked leave it ticked: on, off, on. The start at the
    // end of this test relies on that when it expects the ticks and unchanged settings.
    for (Toggle way : {Toggle::kMouse, Toggle::kKeyboard, Toggle::kScreenReader}) {
      SCOPED_TRACE(std::string(box.name) + " way " + std::to_string(static_cast<int>(way)));
      const bool was = check->isChecked();
      ToggleBy(check, way);
      ASSERT_NE(check->isChecked(), was);
      // These boxes are stored by Save Settings, so the button is clicked after each change before
      // the store is read.
      if (!box.at_once)
        panel->Find<QPushButton>("cmdOK")->click();
      EXPECT_EQ(test::StoredSettings()[kProduct + std::string(box.key)],
                check->isChecked() ? "True" : "False");
    }
  }
  // A later start ticks the boxes without storing anything for them.
  panel.reset();
  // Taken after the first panel is gone, so that anything stored on its way out belongs to the
  // starting point. StopTimer is already False by then and does not show up as a difference.
  const auto before = test::StoredSettings();
  auto again = Start();
  EXPECT_TRUE(again->Find<QCheckBox>("chkDate")->isChecked());
  EXPECT_TRUE(again->Find<QCheckBox>("chkDetail")->isChecked());
  EXPECT_EQ(test::StoredSettings(), before);
}

TEST_F(SettingsWindow, SecondPanelIsRefusedAndChangesNothing) {
  auto first = Start();
  // Acts as a marker: a start that goes through sets StopTimer to False, so a True that is still
  // there shows that the refused panel stopped before that step.
  WriteSetting("Control", "StopTimer", "True");
  auto before = test::StoredSettings();
  test::Panel second(test::QuietOptions());
  EXPECT_FALSE(second.window->Form_Load());
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Telquin is already running.");
  EXPECT_EQ(desktop_.messages[0].title, "Telquin");
  EXPECT_EQ(desktop_.messages[0].icon, QMessageBox::Critical);
  EXPECT_EQ(desktop_.messages[0].buttons, QMessageBox::Ok);
  EXPECT_FALSE(second.window->isVisible());
  EXPECT_EQ(test::StoredSettings(), before);
  // Once the first one is gone, a panel may start again.
  first.reset();
  // The refused panel still exists at this point but must not hold the lock; if it did, this third
  // one could not load.
  test::Panel third(test::QuietOptions());
  EXPECT_TRUE(third.window->Form_Load());
}

// The rule has to hold between processes too, so here the first panel is the real program, running
// on its own, and the second one belongs to the test.
TEST_F(SettingsWindow, RunningTelquinProgramRefusesASecondPanel) {
  const std::string program = test::BinDir() + "/Telquin";
  if (!std::filesystem::exists(program))
    GTEST_SKIP() << "Telquin is not built";
  pid_t pid = -1;
  {
    // posix_spawn takes pointers to non-const characters, hence the cast, and finds the end of the
    // list by the null pointer. The path is given in full, as this call does not search PATH.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // It holds the lock once it has stored StopTimer at the end of its start.
  ASSERT_TRUE(test::WaitUntil([] { return ReadSetting("Control", "StopTimer", "") == "False"; }));
  // Set again once the program is up, as a marker that a wrongly accepted second panel would
  // change to False.
  WriteSetting("Control", "StopTimer", "True");
  auto before = test::StoredSettings();
  test::Panel second(test::QuietOptions());
  EXPECT_FALSE(second.window->Form_Load());
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Telquin is already running.");
  EXPECT_EQ(test::StoredSettings(), before);
  // The program has to be ended before the third panel loads, and also so that it does not go on
  // running after the test.
  test::StopServer(pid);
  // The lock of a panel that is gone does not stand in the way.
  test::Panel third(test::QuietOptions());
  EXPECT_TRUE(third.window->Form_Load());
}

}  // namespace
}  // namespace telquin
