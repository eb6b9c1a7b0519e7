// The service buttons and frmInstall, clicked as the administrator clicks
// them: the pidfile supervisor with a real TelquinSrv, and systemd's unit
// written offline (systemctl --root).
#include <gtest/gtest.h>
#include <signal.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "file_version.h"
#include "panel_support.h"
#include "registry_store.h"
#include "service_control.h"
#include "service_manager.h"
#include "settings.h"

namespace telquin {
namespace {

// Points the service manager at a folder of its own for the test's life.
class ServiceEnvironment {
 public:
  // Create it in the test body before any service call and before Start(), so that the panel's
  // first look at the service already goes to this backend and root. As a local of the test it is
  // destroyed before the fixture's members, while the temporary folder under root still exists.
  ServiceEnvironment(const char* backend, const std::string& root) {
    setenv("TELQUIN_SERVICE_BACKEND", backend, 1);
    setenv("TELQUIN_SERVICE_ROOT", root.c_str(), 1);
  }
  // The query and the uninstall come before the two unsetenv calls: once the variables are gone,
  // the same service name would no longer refer to the test's own folder.
  ~ServiceEnvironment() {
    // A test that failed half way leaves no server running behind it.
    if (QueryServiceState(kServiceName) != kServiceAbsent)
      UninstallService(kServiceName);
    unsetenv("TELQUIN_SERVICE_BACKEND");
    unsetenv("TELQUIN_SERVICE_ROOT");
  }
};

// Runs `act` on frmInstall once it is open (it is modal: the click that
// opens it returns only when it closes).
void WithInstallWindow(const std::function<void(FrmInstall&)>& act) {
  // On the heap because this function returns before the window opens: the caller clicks
  // afterwards, and the timer has to live until then. For the same reason the lambda holds its own
  // copy of act. Ticks still arrive while the modal window runs its event loop.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* install = qobject_cast<FrmInstall*>(widget);
      if (install != nullptr && install->isVisible()) {
        // Stopped before act runs, because act clicks buttons and may run an event loop of its
        // own, in which another tick would call act a second time. deleteLater is used since the
        // timer is still in the middle of sending this very signal.
        timer->stop();
        timer->deleteLater();
        act(*install);
        return;
      }
    }
  });
  timer->start();
}

// Returns what the command writes to standard output, or an empty text if it cannot be launched.
// The exit status is dropped, so callers append 2>&1 to have error messages show up in the
// comparison.
std::string RunText(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[256];
  // A line longer than 255 characters arrives in several pieces, which the appending joins again.
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  pclose(pipe);
  return out;
}

// Running, not ended and waiting for its parent (the supervisor's daemon is
// reaped by whoever adopted it, in its own time).
bool Alive(pid_t pid) {
  // The line has the form "812 (TelquinSrv) S 1 ...", with the state letter two places after the
  // closing parenthesis. The name may itself contain spaces or parentheses, hence the search from
  // the right. For a process that is gone the file does not open, the text stays empty and the
  // answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

// Each test follows the same order: a ServiceEnvironment, then whatever settings or installed
// service it needs, then Start() to load the panel, then clicks and ExpectButtons. The order of
// the members matters as well: root_ is built from env_, and panel_ is destroyed before the
// desktop double and the environment it works with.
class ServiceControl : public ::testing::Test {
 protected:
  // Loads the window and looks up the two buttons the tests click. Settings and services that the
  // panel should show on opening have to be in place before this call.
  void Start() {
    panel_ = std::make_unique<test::Panel>(test::QuietOptions());
    ASSERT_TRUE(panel_->window->Form_Load());
    install_ = panel_->Find<QPushButton>("cmdInstall");
    service_ = panel_->Find<QPushButton>("cmdService");
  }
  // Captions are compared with their & mnemonics, so a moved shortcut letter counts as a
  // difference too.
  void ExpectButtons(const char* install, bool install_enabled, const char* service,
                     bool service_enabled) {
    EXPECT_EQ(install_->text(), install);
    EXPECT_EQ(install_->isEnabled(), install_enabled);
    EXPECT_EQ(service_->text(), service);
    EXPECT_EQ(service_->isEnabled(), service_enabled);
  }
  // Installs with the account fields as `fill` sets them.
  void InstallThroughWindow(const std::function<void(FrmInstall&)>& fill) {
    // Set up before the click on the panel's button, because that click does not return until the
    // window has closed. Both windows have a button named cmdInstall; the one inside frmInstall
    // carries out the installation or the removal.
    WithInstallWindow([fill](FrmInstall& window) {
      fill(window);
      QTest::mouseClick(window.findChild<QPushButton*>("cmdInstall"), Qt::LeftButton);
      // A failed installation leaves the window open; the test closes it.
      if (window.isVisible())
        window.reject();
    });
    QTest::mouseClick(install_, Qt::LeftButton);
  }

  test::IsolatedEnv env_;
  test::DesktopDouble desktop_;
  std::string root_ = env_ / "root";
  std::unique_ptr<test::Panel> panel_;
  QPushButton* install_ = nullptr;
  QPushButton* service_ = nullptr;
};

TEST_F(ServiceControl, InstallStartStopUninstallWithTheRealServer) {
  if (!test::ServerBuilt())
    GTEST_SKIP() << "TelquinSrv is not built";
  ServiceEnvironment service("pidfile", root_);
  // The server has to be in the program folder and the run directory has to exist before the
  // service starts, as this test runs the real program.
  test::LinkServerIntoProgramFolder(ProgramFolder());
  std::filesystem::create_directories(env_ / "run");
  WriteSetting("RunInfo", "Run Directory", env_ / "run");
  Start();
  ExpectButtons("&Install Service", true, "Start Ser&vice", false);
  EXPECT_EQ(install_->toolTip(), "Install the Telquin Service.");

  // The checks inside the lambda run only if the window appears. Without this flag a window that
  // did not open would leave them out unnoticed.
  bool saw_fields = false;
  InstallThroughWindow([&](FrmInstall& window) {
    EXPECT_EQ(window.windowTitle(), "Install Telquin Service");
    EXPECT_TRUE(window.findChild<QCheckBox*>("chkSystem")->isChecked());
    EXPECT_EQ(window.findChild<QLineEdit*>("txtAccount")->text(), "LocalSystem");
    EXPECT_FALSE(window.findChild<QLineEdit*>("txtAccount")->isEnabled());
    EXPECT_FALSE(window.findChild<QLineEdit*>("txtPassword")->isEnabled());
    EXPECT_EQ(window.findChild<QPushButton*>("cmdInstall")->text(), "Install");
    saw_fields = true;
  });
  EXPECT_TRUE(saw_fields);
  EXPECT_TRUE(desktop_.messages.empty());
  ExpectButtons("Un&install Ser&vice", true, "Start Ser&vice", true);
  EXPECT_EQ(install_->toolTip(), "Un&install the Telquin Service.");
  EXPECT_EQ(service_->toolTip(), "Start the Telquin Service.");
  // The searched texts end in a newline so that the whole value has to match: "User=root\n" does
  // not accept a longer user name. The account shown as LocalSystem is recorded as root.
  const std::string record = test::ReadFile(root_ + "/etc/telquin/Telquin.service");
  EXPECT_NE(record.find("Description=Send Faxes for Orbiston Programs\n"), std::string::npos);
  EXPECT_NE(record.find("Program=" + ProgramFolder() + "/TelquinSrv\n"), std::string::npos);
  EXPECT_NE(record.find("User=root\n"), std::string::npos);
  EXPECT_EQ(
      RegValueText(RegReadValue(RegRoot::kLocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\Telquin", "Description")),
      "Send Faxes for Orbiston Programs");

  QTest::mouseClick(service_, Qt::LeftButton);
  // While the service runs it cannot be uninstalled: the install button is disabled and the
  // service button turns into Stop.
  ExpectButtons("Un&install Ser&vice", false, "Stop Ser&vice", true);
  EXPECT_EQ(service_->toolTip(), "Stop the Telquin Service.");
  const std::string pid_text = test::ReadFile(root_ + "/run/telquin/Telquin.pid");
  const pid_t pid = std::atoi(pid_text.c_str());
  // atoi gives 0 for an empty or unreadable pid file. Stopping here keeps the /proc lookups below
  // from being made with a meaningless number.
  ASSERT_GT(pid, 1);
  // The pidfile names the supervisor; the server is its child.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(test::BinDir() + "/telquin-supervise"));
  // The supervisor may not have started its child yet when the click returns. Until then the
  // children file is empty, the extraction fails and the wait goes on, for up to ten seconds;
  // after that the first pid listed is the server's.
  pid_t server = -1;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        return static_cast<bool>(children >> server);
      },
      10000));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/exe"),
            std::filesystem::canonical(test::BinDir() + "/TelquinSrv"));
  // The server writes its log in the program folder it shares with the panel.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return std::filesystem::exists(ProgramFolder() + "/Telquin.log"); }, 10000));

  // The same button now stops the service, because its action follows the state of the service.
  QTest::mouseClick(service_, Qt::LeftButton);
  ExpectButtons("Un&install Ser&vice", true, "Start Ser&vice", true);
  // Reported stopped once it has let go of its program; the last of its
  // exit follows at once.
  EXPECT_TRUE(test::WaitUntil([&] { return !Alive(pid) && !Alive(server); }, 5000))
      << "the server still runs";

  bool saw_uninstall = false;
  // The same window removes an installed service. Its account fields are disabled, as there is
  // nothing to fill in.
  InstallThroughWindow([&](FrmInstall& window) {
    EXPECT_EQ(window.findChild<QPushButton*>("cmdInstall")->text(), "Uninstall");
    for (const char* name : {"chkSystem", "txtAccount", "txtPassword", "lblAccount", "lblPassword"})
      EXPECT_FALSE(window.findChild<QWidget*>(name)->isEnabled()) << name;
    saw_uninstall = true;
  });
  EXPECT_TRUE(saw_uninstall);
  EXPECT_TRUE(desktop_.messages.empty());
  ExpectButtons("&Install Service", true, "Start Ser&vice", false);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/telquin/Telquin.service"));
  // What the installation wrote to the settings store goes with it.
  EXPECT_FALSE(
      RegKeyExists(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Telquin"));
}

// While the service stops the panel shows the server's own status; Stop
// clicked again asks again, which hangs up the calls it was finishing.
TEST_F(ServiceControl, StopShowsTheCallsFinishingAndASecondClickCutsThem) {
  ServiceEnvironment service("pidfile", root_);
  // A stand-in server that takes a minute to stop unless asked twice.
  std::filesystem::create_directories(ProgramFolder());
  std::filesystem::copy_file(TEST_DAEMON_PATH, ServiceProgramPath(ProgramFolder()));
  const std::string report = env_ / "daemon-report.txt";
  // Both variables are set only while InstallService runs and are removed before the service
  // starts. The report and the delayed stop expected below therefore depend on the installation
  // passing them on to the program.
  setenv("TELQUIN_TEST_DAEMON_REPORT", report.c_str(), 1);
  setenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS", "60000", 1);
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, ServiceProgramPath(ProgramFolder()), account, "",
                           kServiceDescription),
            0u)
      << LastServiceErrorText();
  unsetenv("TELQUIN_TEST_DAEMON_REPORT");
  unsetenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS");
  Start();
  auto* status = panel_->Find<QLabel>("lblServiceStatus");
  EXPECT_EQ(status->text(), "Service stopped");
  QTest::mouseClick(service_, Qt::LeftButton);
  ExpectButtons("Un&install Ser&vice", false, "Stop Ser&vice", true);
  EXPECT_EQ(status->text(), "Service running");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return std::filesystem::exists(report) &&
               test::ReadFile(report).find("started") != std::string::npos;
      },
      10000));

  bool clicked_again = false;
  QString tip_while_stopping;
  // The first Stop click does not return until the service has stopped, but events are still
  // handled meanwhile. This timer uses that to click the button again from inside the first click,
  // once the status shows the call that is being finished.
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (clicked_again || status->text() != "Stopping: 1 call finishing")
      return;
    // Set before the click, because events handled during that click can bring another tick, which
    // would then ask a third time.
    clicked_again = true;
    tip_while_stopping = service_->toolTip();
    QTest::mouseClick(service_, Qt::LeftButton);
  });
  watch.start();
  const auto asked = std::chrono::steady_clock::now();
  QTest::mouseClick(service_, Qt::LeftButton);
  watch.stop();
  EXPECT_TRUE(clicked_again) << "last status: " << status->text().toStdString();
  EXPECT_EQ(tip_while_stopping, "Stop the Telquin Service now: hang up the calls it is finishing.");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  EXPECT_NE(test::ReadFile(report).find("cut by 15"), std::string::npos) << test::ReadFile(report);
  ExpectButtons("Un&install Ser&vice", true, "Start Ser&vice", true);
  EXPECT_EQ(status->text(), "Service stopped");
}

TEST_F(ServiceControl, StartStoppedElsewhereOnlyRefreshes) {
  if (!test::ServerBuilt())
    GTEST_SKIP() << "TelquinSrv is not built";
  ServiceEnvironment service("pidfile", root_);
  test::LinkServerIntoProgramFolder(ProgramFolder());
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, ServiceProgramPath(ProgramFolder()), account, "",
                           kServiceDescription),
            0u);
  Start();
  ExpectButtons("Un&install Ser&vice", true, "Start Ser&vice", true);
  // Someone else starts it: the click shows that and starts nothing.
  ASSERT_EQ(SendServiceStart(kServiceName), 0u);
  const std::string pid_before = test::ReadFile(root_ + "/run/telquin/Telquin.pid");
  QTest::mouseClick(service_, Qt::LeftButton);
  ExpectButtons("Un&install Ser&vice", false, "Stop Ser&vice", true);
  // An unchanged pid file shows that the click did not replace the running supervisor with a
  // second one.
  EXPECT_EQ(test::ReadFile(root_ + "/run/telquin/Telquin.pid"), pid_before);
  EXPECT_EQ(UninstallService(kServiceName), 0u);
}

TEST_F(ServiceControl, FailedInstallationSaysSoAndKeepsTheWindowOpen) {
  ServiceEnvironment service("pidfile", root_);
  Start();
  bool was_open_after_failure = false;
  QString password_character;
  // Uses WithInstallWindow directly, since the test has to look at the window between the failed
  // attempt and its closing.
  WithInstallWindow([&](FrmInstall& window) {
    // Unticked the way a screen reader does it.
    auto* system = window.findChild<QCheckBox*>("chkSystem");
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(system);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), "System Account");
    // Clearing the box through the accessibility action has to have the same effect as a click:
    // the account and password fields become usable and the account is emptied.
    spoken->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(system->isChecked());
    auto* account = window.findChild<QLineEdit*>("txtAccount");
    auto* password = window.findChild<QLineEdit*>("txtPassword");
    EXPECT_TRUE(account->isEnabled());
    EXPECT_EQ(account->text(), "");
    account->setText("no-such-user-here");
    password->setText("s3cret");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // The style returns the mask character as a number; it is turned into a QChar here and
    // compared with an asterisk after the window has closed.
    password_character = QChar(
        password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password));
    QTest::mouseClick(window.findChild<QPushButton*>("cmdInstall"), Qt::LeftButton);
    // Read before reject(), which hides the window.
    was_open_after_failure = window.isVisible();
    window.reject();
  });
  QTest::mouseClick(install_, Qt::LeftButton);
  EXPECT_TRUE(was_open_after_failure);
  EXPECT_EQ(password_character, "*");
  // Exactly one box, asserted so that the indexing below has an element to read.
  ASSERT_EQ(desktop_.messages.size(), 1u);
  EXPECT_EQ(desktop_.messages[0].text, "Install failed");
  // The reason, naming the account, stands in the box's details.
  EXPECT_TRUE(desktop_.messages[0].details.contains("no-such-user-here"))
      << desktop_.messages[0].details.toStdString();
  EXPECT_EQ(desktop_.messages[0].title, "Error");
  EXPECT_EQ(desktop_.messages[0].icon, QMessageBox::Critical);
  ExpectButtons("&Install Service", true, "Start Ser&vice", false);
}

TEST_F(ServiceControl, SystemdUnitWrittenOfflineIsEnabledWithoutThePassword) {
  // The shell returns a nonzero status when it cannot find systemctl, and the test is then
  // skipped.
  if (std::system("systemctl --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemctl is not installed";
  ServiceEnvironment service("systemd", root_);
  std::filesystem::create_directories(root_ + "/etc/systemd/system");
  Start();
  ExpectButtons("&Install Service", true, "Start Ser&vice", false);
  // A local user by its bare name gets this computer's name as domain.
  InstallThroughWindow([&](FrmInstall& window) {
    auto* system = window.findChild<QCheckBox*>("chkSystem");
    // One click clears the ticked system account box, which enables the two fields filled in next.
    system->click();
    window.findChild<QLineEdit*>("txtAccount")->setText("root");
    window.findChild<QLineEdit*>("txtPassword")->setText("Pa55-word-never-stored");
  });
  // The streamed message is evaluated only when the assertion fails, that is when the list has a
  // first element.
  ASSERT_TRUE(desktop_.messages.empty()) << desktop_.messages[0].text.toStdString();
  const std::string unit_path = root_ + "/etc/systemd/system/Telquin.service";
  const std::string unit = test::ReadFile(unit_path);
  EXPECT_NE(unit.find("Description=Send Faxes for Orbiston Programs\n"), std::string::npos) << unit;
  // The path is expected in quotes, so that a program folder with a space in its name stays one
  // word for systemd.
  EXPECT_NE(unit.find("ExecStart=\"" + ProgramFolder() + "/TelquinSrv\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("User=root\n"), std::string::npos) << unit;
  // With --root, systemctl looks at the unit files below that folder, so no running systemd is
  // needed for the answer.
  EXPECT_EQ(RunText("systemctl --root='" + root_ + "' is-enabled Telquin.service 2>&1"),
            "enabled\n");
  // The password is in no file: not the unit tree, not the settings store.
  const std::string grep = "grep -rl 'Pa55-word-never-stored' '" + env_.dir().path() + "' 2>&1";
  // grep -l prints the name of each file that contains the text, so empty output means that no
  // file does. As errors are sent along with the output, a file that could not be read fails the
  // comparison as well.
  EXPECT_EQ(RunText(grep), "");
  // Installed, not started.
  ExpectButtons("Un&install Ser&vice", true, "Start Ser&vice", true);

  // A run directory saved in the panel reaches the unit as its drop-in.
  const std::string drop_in = root_ + "/etc/systemd/system/Telquin.service.d/run-directory.conf";
  auto* run_dir = panel_->Find<QLineEdit>("txtRunDir");
  // The space in the folder name tests the quoting in the drop-in. The minus sign expected before
  // the path tells systemd to accept a folder that does not exist.
  run_dir->setText("/srv/fax jobs");
  QTest::mouseClick(panel_->Find<QPushButton>("cmdOK"), Qt::LeftButton);
  ASSERT_TRUE(std::filesystem::exists(drop_in));
  EXPECT_NE(test::ReadFile(drop_in).find("ReadWritePaths=\"-/srv/fax jobs\"\n"), std::string::npos)
      << test::ReadFile(drop_in);

  // Nothing to fill in: the service is installed, so the window's button uninstalls it. The
  // drop-in has to go along with the unit, or it would apply again to a later installation.
  InstallThroughWindow([](FrmInstall&) {});
  EXPECT_FALSE(std::filesystem::exists(drop_in));
  EXPECT_TRUE(desktop_.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(unit_path));
  ExpectButtons("&Install Service", true, "Start Ser&vice", false);
}

}  // namespace
}  // namespace telquin
