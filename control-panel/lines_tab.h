#pragma once
// The Lines tab: the SIP accounts of this server (lstAccounts: host, port,
// user, transport, channels, whether it registers, the password only as
// ***), a form in three pages (tabAccount: the account itself, its TLS
// certificates, the advanced settings) that adds or replaces one (the
// password goes to the fax control in memory, never onto a command line;
// choosing a listed account fills the form), "Remove Account", and
// "Register Now": one registration with the selected account's stored
// settings, on a thread of its own, its progress and outcome shown in
// lblRegistration; "Cancel Registration" (or closing the window) ends it.

#include <QWidget>
#include <string>
#include <vector>

#include "fax_control.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;

namespace telquin {

class RegistrationAttempt;
struct AccountFields;

class LinesTab : public QWidget {
  Q_OBJECT

 public:
  explicit LinesTab(QWidget* parent = nullptr);
  ~LinesTab() override;

  // Reads the accounts from the fax store into the list.
  void Load();
  // "" after saving, else why nothing was saved (also shown).
  QString cmdSaveAccount_Click();
  // "" after removing, else why nothing was removed (also shown).
  QString cmdRemoveAccount_Click();
  // What is shown at once: "Registering ..." while the registration runs
  // (its outcome follows in lblRegistration), or why none started.
  QString cmdRegisterNow_Click();
  void cmdCancelRegistration_Click();
  bool registering() const { return attempt_ != nullptr; }

 private:
  std::string SelectedKey() const;
  void Show(const QString& text);
  void FillForm(const AccountFields& fields);
  AccountFields FormFields() const;
  void TransportChanged();
  void RegistrationDone(const QString& outcome);
  QPushButton* BrowseButton(const char* name, const QString& spoken, QLineEdit* box);

  std::vector<SipAccountEntry> accounts_;
  QTableWidget* lstAccounts_;
  QTabWidget* tabAccount_;
  // Basic
  QLineEdit* txtHost_;
  QSpinBox* txtPort_;
  QLineEdit* txtUser_;
  QLineEdit* txtPassword_;
  QComboBox* cboTransport_;
  QSpinBox* txtChannels_;
  QCheckBox* chkRegister_;
  // TLS
  QWidget* fraTls_;
  QLabel* lblTlsOnly_;
  QLineEdit* txtCertificate_;
  QLineEdit* txtKey_;
  QLineEdit* txtCa_;
  QCheckBox* chkVerifyIncoming_;
  // Advanced
  QLineEdit* txtLocal_;
  QLineEdit* txtMedia_;
  QLineEdit* txtAuthUser_;
  QLineEdit* txtCallerId_;
  QLineEdit* txtDomain_;
  QSpinBox* txtExpiry_;
  QSpinBox* txtSessionExpires_;
  QSpinBox* txtRing_;
  QCheckBox* chkT38_;
  QSpinBox* txtControlRedundancy_;
  QSpinBox* txtImageRedundancy_;
  QLineEdit* txtPeers_;

  QPushButton* cmdRegisterNow_;
  QPushButton* cmdCancelRegistration_;
  QLabel* lblRegistration_;
  RegistrationAttempt* attempt_ = nullptr;
};

}  // namespace telquin
