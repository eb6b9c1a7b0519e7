#include "service_control.h"

#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <chrono>

#include <cstdio>

#include "file_version.h"
#include "message_log.h"
#include "panel_dialogs.h"
#include "registry_store.h"
#include "service_manager.h"
#include "settings.h"

namespace telquin {
namespace {

constexpr int kMaxRefreshes = 5000;
// A refresh here costs a few file reads, far less than a round trip to a
// service manager: without a pause the 5000 refreshes would be over before
// a server had time to stop. A stop may take the whole stop grace while
// the calls under way finish: the refreshes are spread over that time.
unsigned long RefreshPauseMs() {
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(StopWait());
  return std::max<unsigned long>(2, static_cast<unsigned long>(wait.count() / kMaxRefreshes));
}

// A server that refuses to start (another one serves its run directory or
// fax store) says why in the message log and ends at once.
constexpr char kNotStartedEntry[] = "Telquin Service not started";
constexpr int kStartWatchMs = 3000;
// A server still running this long after its start has taken its locks.
constexpr int kStartedMs = 1000;

// The newest "not started" entry written since `since` (an OLE date), if any.
std::string NewestRefusal(double since) {
  try {
    MessageLogReader reader;
    reader.OpenMessageFile(ProgramFolder(), MessageLogReader::IfMissing::kFail);
    const std::vector<int16_t> order = RingOrder(reader.GetRecord(1));
    for (auto n = order.rbegin(); n != order.rend(); ++n) {
      const LogRecord record = reader.GetRecord(*n);
      if (record.date < since)
        break;
      std::string text = TrimmedText(record);
      if (text.rfind(kNotStartedEntry, 0) == 0)
        return text;
    }
  } catch (const AppError&) {
    // No log to tell from: the buttons still show the state.
  }
  return "";
}

// After a start: whether the server stays up, and if it refuses, why.
void WatchStart(QPushButton* cmdInstall, QPushButton* cmdService, QLabel* lblServiceStatus,
                double since) {
  for (int waited = 0; waited < kStartWatchMs; waited += 50) {
    QApplication::processEvents();
    std::string refusal = NewestRefusal(since);
    if (!refusal.empty()) {
      RefreshServiceButtons(cmdInstall, cmdService, lblServiceStatus);
      QMessageBox::critical(
          cmdService->window(), "Telquin",
          QString::fromStdString("The Telquin Service did not start.\n\n" + refusal));
      return;
    }
    if (waited >= kStartedMs && QueryServiceState(kServiceName) == kServiceRunning)
      break;
    QThread::msleep(50);
  }
  RefreshServiceButtons(cmdInstall, cmdService, lblServiceStatus);
}

// Takes back what InstallService wrote to the settings store: the
// description, and its key once nothing else is left in it. A failure here
// leaves a stale text behind and is not worth failing the removal for.
void RemoveServiceDescription() {
  const std::string key = ServiceDescriptionKeyPath(kServiceName);
  std::string error;
  bool existed = false;
  if (!RegDeleteValue(RegRoot::kLocalMachine, key, kServiceDescriptionValueName, &existed,
                      &error)) {
    std::fprintf(stderr, "Telquin: cannot remove the service description: %s\n", error.c_str());
    return;
  }
  std::optional<std::vector<RegKeyListing>> left = RegListTree(RegRoot::kLocalMachine, key, &error);
  if (left && left->size() == 1 && left->front().values.empty())
    RegApply({{RegChange::kDeleteTree, RegRoot::kLocalMachine, key, "", kRegSz, ""}}, &error);
}

// The server the panel installs: in the program folder when one is given
// (TELQUIN_HOME), else beside the panel's own program.
std::string ServerBesideThePanel() {
  const char* home = std::getenv("TELQUIN_HOME");
  if (home != nullptr && *home != '\0')
    return ServiceProgramPath(ProgramFolder());
  return ServiceProgramPath(ExecutableFolder());
}

// The state, in the server's own words while it stops ("Stopping: 2 calls
// finishing").
QString StatusLine(ServiceState state) {
  switch (state) {
    case ServiceState::kNotInstalled:
      return "Service not installed";
    case ServiceState::kStopped:
      return "Service stopped";
    case ServiceState::kStartPending:
      return "Service starting";
    case ServiceState::kRunning:
      return "Service running";
    case ServiceState::kStopPending:
      break;
  }
  const std::string told = QueryServiceStatusText(kServiceName);
  return told.starts_with("Stopping") ? QString::fromStdString(told) : QString("Service stopping");
}

}  // namespace

int RefreshServiceButtons(QPushButton* cmdInstall, QPushButton* cmdService,
                          QLabel* lblServiceStatus) {
  const ServiceState detail = QueryServiceStateDetail(kServiceName);
  const int state = ToPanelServiceState(detail);
  switch (state) {
    case kServiceAbsent:
      cmdInstall->setText("&Install Service");
      cmdInstall->setToolTip("Install the Telquin Service.");
      cmdInstall->setEnabled(true);
      cmdService->setEnabled(false);
      break;
    case kServiceStopped:
      cmdInstall->setText("Un&install Ser&vice");
      cmdInstall->setToolTip("Un&install the Telquin Service.");
      cmdInstall->setEnabled(true);
      cmdService->setText("Start Ser&vice");
      cmdService->setToolTip("Start the Telquin Service.");
      cmdService->setEnabled(true);
      break;
    default:
      cmdInstall->setText("Un&install Ser&vice");
      cmdInstall->setToolTip("Un&install the Telquin Service.");
      cmdInstall->setEnabled(false);
      cmdService->setText("Stop Ser&vice");
      cmdService->setToolTip(
          detail == ServiceState::kStopPending
              ? "Stop the Telquin Service now: hang up the calls it is finishing."
              : "Stop the Telquin Service.");
      cmdService->setEnabled(true);
      break;
  }
  if (lblServiceStatus != nullptr) {
    lblServiceStatus->setText(StatusLine(detail));
  }
  return state;
}

void cmdService_Click(
    QPushButton* cmdInstall, QPushButton* cmdService,
    const std::function<void(const std::string&, const std::string&, const AppError&)>& error_box,
    QLabel* lblServiceStatus) {
  try {
    const QString caption = cmdService->text();
    const int state = RefreshServiceButtons(cmdInstall, cmdService, lblServiceStatus);
    if (cmdService->text() != caption)
      return;  // started or stopped elsewhere: the refresh is all
    // The stop is only asked for here; the refreshes below do the waiting,
    // with the window answering in between.
    const double asked_at = OleDateNow() - 1.0 / 86400;  // the log's dates are in seconds
    const uint32_t status = state == kServiceRunning
                                ? SendServiceStop(kServiceName, std::chrono::milliseconds(0))
                                : SendServiceStart(kServiceName);
    if (status != kServiceOk) {
      // A refused start or stop leaves the buttons as they are; the reason
      // goes to the terminal the panel was started from.
      std::fprintf(stderr, "Telquin: %s\n", LastServiceErrorText().c_str());
      return;
    }
    const unsigned long pause_ms = RefreshPauseMs();
    for (int i = 0; i < kMaxRefreshes; ++i) {
      QApplication::processEvents();
      RefreshServiceButtons(cmdInstall, cmdService, lblServiceStatus);
      if (cmdService->text() != caption)
        break;
      QThread::msleep(pause_ms);
    }
    if (state != kServiceRunning)
      WatchStart(cmdInstall, cmdService, lblServiceStatus, asked_at);
  } catch (const AppError& error) {
    error_box("cmdService_Click", "", error);
  } catch (const std::exception& error) {
    error_box("cmdService_Click", "", AppError(kInvalidProcedureCall, error.what()));
  }
}

FrmInstall::FrmInstall(QWidget* parent) : QDialog(parent) {
  setObjectName("frmInstall");
  setWindowTitle("Install Telquin Service");
  setModal(true);
  chkSystem_ = new QCheckBox("System Account", this);
  chkSystem_->setObjectName("chkSystem");
  chkSystem_->setChecked(true);
  lblAccount_ = new QLabel("Account:", this);
  lblAccount_->setObjectName("lblAccount");
  txtAccount_ = new QLineEdit(this);
  txtAccount_->setObjectName("txtAccount");
  lblAccount_->setBuddy(txtAccount_);
  lblPassword_ = new QLabel("Password:", this);
  lblPassword_->setObjectName("lblPassword");
  txtPassword_ = new QLineEdit(this);
  txtPassword_->setObjectName("txtPassword");
  txtPassword_->setEchoMode(QLineEdit::Password);
  // "*" for every character, whatever the style would draw.
  txtPassword_->setStyleSheet("lineedit-password-character: 42");
  lblPassword_->setBuddy(txtPassword_);
  cmdInstall_ = new QPushButton("&Install", this);
  cmdInstall_->setObjectName("cmdInstall");
  cmdInstall_->setAutoDefault(false);
  // Room for a domain\name account; the window keeps the size its text needs.
  txtAccount_->setMinimumWidth(
      txtAccount_->fontMetrics().horizontalAdvance("WORKGROUP\\administrator") + 12);
  auto* grid = new QGridLayout(this);
  grid->addWidget(chkSystem_, 0, 0, 1, 2);
  grid->addWidget(lblAccount_, 1, 0);
  grid->addWidget(txtAccount_, 1, 1);
  grid->addWidget(lblPassword_, 2, 0);
  grid->addWidget(txtPassword_, 2, 1);
  grid->addWidget(cmdInstall_, 3, 1, Qt::AlignLeft);
  grid->setSizeConstraint(QLayout::SetFixedSize);

  // toggled: a click, a key and a screen reader's toggle alike. The box is
  // ticked above, before this connection, so loading runs the handler once,
  // from Form_Load.
  connect(chkSystem_, &QCheckBox::toggled, this, &FrmInstall::chkSystem_Click);
  connect(cmdInstall_, &QPushButton::clicked, this, &FrmInstall::cmdInstall_Click);
  Form_Load();
}

void FrmInstall::Form_Load() {
  state_ = QueryServiceState(kServiceName);
  if (state_ != kServiceAbsent) {
    for (QWidget* widget : std::initializer_list<QWidget*>{chkSystem_, txtAccount_, txtPassword_,
                                                           lblAccount_, lblPassword_})
      widget->setEnabled(false);
    cmdInstall_->setText("Uninstall");
  } else {
    chkSystem_Click();
    cmdInstall_->setText("Install");
  }
}

void FrmInstall::chkSystem_Click() {
  const bool system = chkSystem_->checkState() != Qt::Unchecked;
  txtAccount_->setText(system ? "LocalSystem" : "");
  for (QWidget* widget :
       std::initializer_list<QWidget*>{txtAccount_, txtPassword_, lblAccount_, lblPassword_})
    widget->setEnabled(!system);
}

void FrmInstall::cmdInstall_Click() {
  std::string action;
  uint32_t status;
  if (state_ != kServiceAbsent) {
    action = "Uninstall";
    status = UninstallService(kServiceName);
  } else {
    action = "Install";
    std::string account = txtAccount_->text().toStdString();
    status = InstallService(
        kServiceName, ServerBesideThePanel(), account, txtPassword_->text().toStdString(),
        kServiceDescription,
        [](const std::string& key, const std::string& name, const std::string& value) {
          RegWriteValue(RegRoot::kLocalMachine, key, name, value, kRegString);
        });
    // The new unit must let the server write the run directory it will scan.
    if (status == kServiceOk &&
        SetServiceRunDirectory(kServiceName, ReadSetting("RunInfo", "Run Directory", "")) !=
            kServiceOk)
      std::fprintf(stderr, "Telquin: %s\n", LastServiceErrorText().c_str());
  }
  if (status != kServiceOk) {
    // The box keeps its one line; what failed, and with which input, is its
    // details.
    const std::string reason = LastServiceErrorText();
    std::fprintf(stderr, "Telquin: %s failed: %s\n", action.c_str(), reason.c_str());
    ShowMessage(this, {"Error", QString::fromStdString(action + " failed"), QMessageBox::Critical,
                       QMessageBox::Ok, QString::fromStdString(reason)});
    return;
  }
  if (action == "Uninstall")
    RemoveServiceDescription();
  accept();
}

}  // namespace telquin
