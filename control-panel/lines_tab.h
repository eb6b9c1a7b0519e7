#pragma once
// The Lines tab: the SIP accounts of this server (lstAccounts: host, port,
// user, transport, channels, whether it registers, the password only as
// ***), a form that adds or replaces one (the password goes to the fax
// control in memory, never onto a command line), "Remove Account", and
// "Register Now": one registration with the selected account's stored
// settings from this process, its outcome shown in lblRegistration.

#include <QWidget>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTableWidget;

namespace telquin {

class LinesTab : public QWidget {
  Q_OBJECT

 public:
  explicit LinesTab(QWidget* parent = nullptr);

  // Reads the accounts from the fax store into the list.
  void Load();
  // "" after saving, else why nothing was saved (also shown).
  QString cmdSaveAccount_Click();
  // "" after removing, else why nothing was removed (also shown).
  QString cmdRemoveAccount_Click();
  // The registration's outcome, as shown.
  QString cmdRegisterNow_Click();

 private:
  std::string SelectedKey() const;
  void Show(const QString& text);

  QTableWidget* lstAccounts_;
  QLineEdit* txtHost_;
  QSpinBox* txtPort_;
  QLineEdit* txtUser_;
  QLineEdit* txtPassword_;
  QComboBox* cboTransport_;
  QSpinBox* txtChannels_;
  QCheckBox* chkRegister_;
  QLineEdit* txtOptions_;
  QLabel* lblRegistration_;
};

}  // namespace telquin
