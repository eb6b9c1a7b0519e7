// The setup window as the user sees it, at the scale QT_SCALE_FACTOR gives
// (CTest runs this at 1, 1.5 and 2): no text cut off, no control outside the
// window, at its first size and at its smallest; its boxes over it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cstdlib>

#include "frm_postvane.h"
#include "test_env.h"
#include "widget_layout_check.h"

namespace postvane {
namespace {

// Measures the real setup window, built anew for each test and filled with typed values. App()
// creates the one QApplication on its first call; the fixture then builds the form, loads the
// settings, enters setup mode and shows it, in that order. One test looks for layout faults at two
// sizes, the other opens a message box and checks where it stands.
QApplication& App() {
  // QApplication keeps references to argc and argv, so both must live as long as it does.
  static int argc = 1;
  static char name[] = "postvane_window_layout_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The platform is read when QApplication is built, so this has to come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

std::string Lines(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults)
    text += "\n  " + fault;
  return text;
}

class WindowLayout : public ::testing::Test {
 protected:
  WindowLayout() {
    App();
    form_ = std::make_unique<FrmPostvane>(core_);
    core_.Load("");
    form_->StartSetupMode();
    // Values an administrator types, at their usual lengths.
    const std::pair<const char*, const char*> typed[] = {
        {"txtHost", "mail.example.test"},
        {"txtPort", "587"},
        {"txtUserName", "billing@example.test"},
        {"txtPassword", "Pa55 word"},
        {"txtTokenCommand", "oauth2-token --account billing"},
        {"txtTimeout", "30"},
        {"txtDebugFile", "/var/log/postvane/Postvane.log"},
        {"txtFrom", "billing@example.test"},
        {"txtFromName", "Orbiston Billing"},
        {"txtTo", "office@example.test"},
        {"txtSubject", "Postvane test"},
        {"txtAttach", "/home/billing/invoice.pdf"},
    };
    for (const auto& [name, text] : typed) {
      auto* box = form_->findChild<QLineEdit*>(name);
      box->setText(text);
      // setText leaves the cursor at the end, which scrolls a long value; this shows its beginning
      // again, with nothing selected.
      box->home(false);
    }
    form_->show();
    // Lets the pending show and layout events run, so that sizes are final before a test measures
    // them.
    QApplication::processEvents();
  }

  // Members are built in this order and destroyed in reverse: the isolated environment is in place
  // before the settings store is opened and outlasts the form.
  telquin::test::IsolatedEnv env_;
  QtUi ui_;
  Postvane core_{SettingsStore::ForCurrentUser(), ui_};
  std::unique_ptr<FrmPostvane> form_;
};

TEST_F(WindowLayout, FitsAtItsFirstAndItsSmallestSize) {
  EXPECT_TRUE(telquin::test::LayoutFaults(form_.get()).empty())
      << "first size " << form_->width() << "x" << form_->height()
      << Lines(telquin::test::LayoutFaults(form_.get()));
  // Qt raises a size below the minimum to the minimum, so this gives the smallest window a user
  // can reach.
  form_->resize(1, 1);
  QApplication::processEvents();
  EXPECT_TRUE(telquin::test::LayoutFaults(form_.get()).empty())
      << "smallest size " << form_->width() << "x" << form_->height()
      << Lines(telquin::test::LayoutFaults(form_.get()));
}

TEST_F(WindowLayout, MessageBoxesStandOverTheWindow) {
  const QRect screen = form_->screen()->availableGeometry();
  form_->move(screen.topLeft());
  QApplication::processEvents();
  QWidget* parent = nullptr;
  QRect box;
  // Queued beforehand because MessageBox does not return while its box is open. The box's own
  // event loop runs this function, which notes parent and position and then closes the box.
  QTimer::singleShot(0, [&] {
    QWidget* shown = QApplication::activeModalWidget();
    ASSERT_NE(shown, nullptr);
    parent = shown->parentWidget();
    box = shown->frameGeometry();
    qobject_cast<QMessageBox*>(shown)->done(QMessageBox::Ok);
  });
  core_.MessageBox(
      "Because the debug file name does not indicate a directory it will be created in the "
      "directory containing the command file or, if running in setup mode, the directory that "
      "contains the Postvane program.",
      64, std::string("FYI"));
  EXPECT_EQ(parent, form_.get());
  // A window larger than the screen cannot be expected to surround its box, so position is checked
  // only when the window fits.
  if (screen.contains(form_->frameGeometry())) {
    EXPECT_TRUE(form_->frameGeometry().contains(box)) << "the box runs past the window";
    // The distance adds both directions: 2 pixels across and 2 down pass, 3 and 2 do not.
    EXPECT_LE((box.center() - form_->frameGeometry().center()).manhattanLength(), 4);
  }
}

}  // namespace
}  // namespace postvane
