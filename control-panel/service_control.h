#pragma once
// The service buttons of the Defaults tab and frmInstall, the small window
// that installs or removes the fax server's service.

#include <QDialog>
#include <functional>
#include <string>

#include "app_error.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace telquin {

// Reads the state of the service "Telquin", sets both buttons from it (and
// the service status line, when given: "Service running", "Stopping: 2
// calls finishing" in the server's own words while it stops) and hands it
// back (1 running, 2
// stopped, 3 absent).
int RefreshServiceButtons(QPushButton* cmdInstall, QPushButton* cmdService,
                          QLabel* lblServiceStatus = nullptr);

// The start/stop button: starts or stops the service unless its state
// changed since the user looked at the button, then waits (at most 5000
// refreshes, spread over the time a stop may take to let the calls under
// way finish) until the button shows the new state. Clicked again while
// the service stops, it asks again, which hangs those calls up. error_box
// gets the procedure, its step and the error of a failure.
void cmdService_Click(
    QPushButton* cmdInstall, QPushButton* cmdService,
    const std::function<void(const std::string&, const std::string&, const AppError&)>& error_box,
    QLabel* lblServiceStatus = nullptr);

// "Install Telquin Service": installs the service under the account given,
// or removes it when it exists.
class FrmInstall : public QDialog {
  Q_OBJECT

 public:
  explicit FrmInstall(QWidget* parent = nullptr);

  void Form_Load();
  void chkSystem_Click();
  void cmdInstall_Click();

  // The state read when the window opened.
  int state() const { return state_; }

 private:
  int state_ = 3;
  QCheckBox* chkSystem_ = nullptr;
  QLabel* lblAccount_ = nullptr;
  QLineEdit* txtAccount_ = nullptr;
  QLabel* lblPassword_ = nullptr;
  QLineEdit* txtPassword_ = nullptr;
  QPushButton* cmdInstall_ = nullptr;
};

}  // namespace telquin
