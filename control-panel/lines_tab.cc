#include "lines_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app_error.h"
#include "fax_control.h"

namespace telquin {
namespace {

// How long "Register Now" waits for the registrar.
constexpr int kRegisterWaitMs = 8000;

template <typename Box>
Box* Named(Box* box, const char* name, const QString& caption) {
  box->setObjectName(name);
  box->setAccessibleName(QString(caption).remove('&').remove(':'));
  // A spin box's own edit field takes the focus: it is what a reader names.
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(box)) {
    for (auto* edit : spin->template findChildren<QLineEdit*>())
      edit->setAccessibleName(box->accessibleName());
  }
  return box;
}

}  // namespace

LinesTab::LinesTab(QWidget* parent) : QWidget(parent) {
  setObjectName("linesTab");
  auto* layout = new QVBoxLayout(this);

  auto* accounts_label = new QLabel("SIP a&ccounts:", this);
  accounts_label->setObjectName("lblAccounts");
  lstAccounts_ = Named(new QTableWidget(0, 7, this), "lstAccounts", "SIP accounts");
  lstAccounts_->setHorizontalHeaderLabels(
      {"Host", "Port", "User", "Transport", "Channels", "Registers", "Password"});
  lstAccounts_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lstAccounts_->setSelectionMode(QAbstractItemView::SingleSelection);
  lstAccounts_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lstAccounts_->horizontalHeader()->setStretchLastSection(true);
  accounts_label->setBuddy(lstAccounts_);
  layout->addWidget(accounts_label);
  layout->addWidget(lstAccounts_, 1);

  auto* form = new QGridLayout;
  int row = 0;
  auto field = [&](const char* label_name, const QString& caption, QWidget* box) {
    auto* label = new QLabel(caption, this);
    label->setObjectName(label_name);
    label->setBuddy(box);
    form->addWidget(label, row, 0);
    form->addWidget(box, row, 1);
    ++row;
  };
  txtHost_ = Named(new QLineEdit(this), "txtHost", "&Host:");
  field("lblHost", "&Host:", txtHost_);
  txtPort_ = Named(new QSpinBox(this), "txtPort", "&Port:");
  txtPort_->setRange(1, 65535);
  txtPort_->setValue(5060);
  field("lblPort", "&Port:", txtPort_);
  txtUser_ = Named(new QLineEdit(this), "txtUser", "&User:");
  field("lblUser", "&User:", txtUser_);
  txtPassword_ = Named(new QLineEdit(this), "txtPassword", "Pass&word:");
  txtPassword_->setEchoMode(QLineEdit::Password);
  txtPassword_->setPlaceholderText("(empty keeps the stored one)");
  field("lblPassword", "Pass&word:", txtPassword_);
  cboTransport_ = Named(new QComboBox(this), "cboTransport", "Tra&nsport:");
  cboTransport_->addItems({"udp", "tcp"});
  field("lblTransport", "Tra&nsport:", cboTransport_);
  txtChannels_ = Named(new QSpinBox(this), "txtChannels", "Channel&s:");
  txtChannels_->setRange(1, 64);
  field("lblChannels", "Channel&s:", txtChannels_);
  txtOptions_ = Named(new QLineEdit(this), "txtOptions", "Further options (ke&y=value):");
  txtOptions_->setPlaceholderText("local=0.0.0.0:5060;peers=...");
  field("lblOptions", "Further options (ke&y=value):", txtOptions_);
  chkRegister_ = Named(new QCheckBox("Re&gister with the host", this), "chkRegister",
                       "Re&gister with the host");
  form->addWidget(chkRegister_, row++, 1);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  auto button = [&](const char* name, const QString& caption) {
    auto* push = Named(new QPushButton(caption, this), name, caption);
    buttons->addWidget(push);
    return push;
  };
  connect(button("cmdSaveAccount", "Sa&ve Account"), &QPushButton::clicked, this,
          [this] { cmdSaveAccount_Click(); });
  connect(button("cmdRemoveAccount", "Re&move Account"), &QPushButton::clicked, this,
          [this] { cmdRemoveAccount_Click(); });
  connect(button("cmdRegisterNow", "R&egister Now"), &QPushButton::clicked, this,
          [this] { cmdRegisterNow_Click(); });
  buttons->addStretch(1);
  layout->addLayout(buttons);

  lblRegistration_ = Named(new QLabel(this), "lblRegistration", "Outcome");
  lblRegistration_->setWordWrap(true);
  lblRegistration_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
  layout->addWidget(lblRegistration_);
  Load();
}

void LinesTab::Show(const QString& text) {
  lblRegistration_->setText(text);
  lblRegistration_->setAccessibleDescription(text);
}

void LinesTab::Load() {
  std::vector<SipAccountEntry> accounts;
  try {
    accounts = ListSipAccounts();
  } catch (const AppError& error) {
    Show("The SIP accounts cannot be read: " + QString::fromStdString(error.description()));
  }
  lstAccounts_->setRowCount(static_cast<int>(accounts.size()));
  for (int row = 0; row < static_cast<int>(accounts.size()); ++row) {
    const SipAccountEntry& account = accounts[row];
    const QString cells[] = {
        QString::fromStdString(account.host),   QString::number(account.port),
        QString::fromStdString(account.user),   QString::fromStdString(account.transport),
        QString::number(account.channels),      account.registers ? "yes" : "no",
        account.has_password ? "***" : "(none)"};
    for (int column = 0; column < 7; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      item->setData(Qt::UserRole, QString::fromStdString(account.key));
      lstAccounts_->setItem(row, column, item);
    }
  }
}

std::string LinesTab::SelectedKey() const {
  const int row = lstAccounts_->currentRow();
  if (row < 0 || lstAccounts_->item(row, 0) == nullptr)
    return {};
  return lstAccounts_->item(row, 0)->data(Qt::UserRole).toString().toStdString();
}

QString LinesTab::cmdSaveAccount_Click() {
  const QString host = txtHost_->text().trimmed(), user = txtUser_->text().trimmed();
  if (host.isEmpty() || user.isEmpty()) {
    const QString why = "Nothing was saved: an account needs a host and a user";
    Show(why);
    return why;
  }
  QString spec = "sip:" + user + "@" + host + ":" + QString::number(txtPort_->value()) +
                 ";transport=" + cboTransport_->currentText() +
                 ";channels=" + QString::number(txtChannels_->value()) +
                 ";register=" + (chkRegister_->isChecked() ? "yes" : "no");
  const QString options = txtOptions_->text().trimmed();
  if (!options.isEmpty())
    spec += (options.startsWith(';') ? "" : ";") + options;
  try {
    AddSipAccountWithPassword(spec.toStdString(), txtPassword_->text().toStdString());
  } catch (const AppError& error) {
    const QString why = "Nothing was saved: " + QString::fromStdString(error.description());
    Show(why);
    return why;
  }
  txtPassword_->clear();
  Load();
  Show("Saved sip:" + user + "@" + host + "; the server takes it up at its next start");
  return QString();
}

QString LinesTab::cmdRemoveAccount_Click() {
  const std::string key = SelectedKey();
  QString why;
  try {
    if (key.empty())
      why = "Nothing was removed: no account is selected";
    else if (!RemoveSipAccount(key))
      why = "Nothing was removed: " + QString::fromStdString(key) + " is no longer stored";
  } catch (const AppError& error) {
    why = "Nothing was removed: " + QString::fromStdString(error.description());
  }
  Load();
  Show(why.isEmpty() ? "Removed " + QString::fromStdString(key) : why);
  return why;
}

QString LinesTab::cmdRegisterNow_Click() {
  const std::string key = SelectedKey();
  QString text;
  if (key.empty()) {
    text = "Select an account to register";
  } else {
    Show("Registering " + QString::fromStdString(key) + "...");
    repaint();
    try {
      text = QString::fromStdString(TrySipRegistration(key, kRegisterWaitMs));
    } catch (const AppError& error) {
      text = "Registration failed: " + QString::fromStdString(error.description());
    }
  }
  Show(text);
  return text;
}

}  // namespace telquin
