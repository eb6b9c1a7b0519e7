/*
 * Builds the form for SIP accounts and carries accounts between it, the table above it and the
 * account store. Load reads the store into accounts_ and the table; selecting a row turns that
 * account's spec into fields and fills the form. Saving goes the other way, from form to fields to
 * checks to spec to store, and then loads again. A registration runs on its own while attempt_ is
 * set, with its two buttons enabled in turn, and reports back through RegistrationDone. Outcomes
 * appear in one label by way of Show, and the save, remove and register handlers also return their
 * text to the caller.
 */
#include "lines_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "account_fields.h"
#include "app_error.h"
#include "panel_dialogs.h"
#include "registration_attempt.h"

namespace telquin {
namespace {

// How long "Register Now" waits for the registrar.
constexpr int kRegisterWaitMs = 8000;

// Turns a caption into a name for screen readers by dropping the mnemonic mark and the colon:
// "Aut&hentication user:" becomes "Authentication user". It works on a copy, because remove
// changes the string in place.
QString Spoken(const QString& caption) {
  return QString(caption).remove('&').remove(':');
}

// Gives a widget its object name and spoken name and returns it with its own type, so that it can
// be created, named and stored in one expression.
template <typename Box>
Box* Named(Box* box, const char* name, const QString& caption) {
  box->setObjectName(name);
  box->setAccessibleName(Spoken(caption));
  // A spin box's own edit field takes the focus: it is what a reader names.
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(box)) {
    // The word template is needed because the type of spin depends on Box; without it the compiler
    // would read the angle bracket as a comparison.
    for (auto* edit : spin->template findChildren<QLineEdit*>())
      edit->setAccessibleName(box->accessibleName());
  }
  return box;
}

// The range has to be set before the value: a new QSpinBox runs from 0 to 99, so a port of 5060
// set first would be cut to 99.
QSpinBox* Spin(QWidget* parent, int low, int high, int value) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(low, high);
  spin->setValue(value);
  return spin;
}

// A form of labelled fields on one page; a field may carry a button.
class Form {
 public:
  // The grid starts without a parent. The page takes it over when the caller passes grid() to
  // setLayout, so the Form itself can be a local that goes away while its widgets stay.
  explicit Form(QWidget* page) : page_(page), grid_(new QGridLayout) {}
  QGridLayout* grid() { return grid_; }
  template <typename Box>
  Box* Field(const char* label_name, const QString& caption, const char* name, Box* box,
             QWidget* button = nullptr) {
    auto* label = new QLabel(caption, page_);
    label->setObjectName(label_name);
    // The buddy makes the caption's mnemonic move the focus to the field.
    label->setBuddy(box);
    grid_->addWidget(label, row_, 0);
    // A field without a button also covers the button's column, so that the right edges of the
    // page line up.
    grid_->addWidget(Named(box, name, caption), row_, 1, 1, button != nullptr ? 1 : 2);
    if (button != nullptr)
      grid_->addWidget(button, row_, 2);
    ++row_;
    return box;
  }
  QCheckBox* Check(const char* name, const QString& caption) {
    auto* check = Named(new QCheckBox(caption, page_), name, caption);
    // A check box carries its own caption, so it leaves the label column empty and starts under
    // the fields.
    grid_->addWidget(check, row_++, 1, 1, 2);
    return check;
  }
  // Call this after the last field. row_ is then the first free row, and giving it the stretch
  // pushes the fields to the top: the Basic page fills rows 0 to 6, so row 7 takes the spare
  // height.
  void Finish() {
    grid_->setColumnStretch(1, 1);
    grid_->setRowStretch(row_, 1);
  }

 private:
  QWidget* page_;
  QGridLayout* grid_;
  int row_ = 0;
};

}  // namespace

LinesTab::LinesTab(QWidget* parent) : QWidget(parent) {
  setObjectName("linesTab");
  auto* layout = new QVBoxLayout(this);

  auto* accounts_label = new QLabel("SIP a&ccounts:", this);
  accounts_label->setObjectName("lblAccounts");
  // The seven columns must match the cells that Load writes, in number and in order.
  lstAccounts_ = Named(new QTableWidget(0, 7, this), "lstAccounts", "SIP accounts");
  lstAccounts_->setHorizontalHeaderLabels(
      {"Host", "Port", "User", "Transport", "Channels", "Registers", "Password"});
  lstAccounts_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lstAccounts_->setSelectionMode(QAbstractItemView::SingleSelection);
  lstAccounts_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lstAccounts_->horizontalHeader()->setStretchLastSection(true);
  // A few accounts in view; the room below is the form's.
  lstAccounts_->setMaximumHeight(lstAccounts_->horizontalHeader()->sizeHint().height() +
                                 4 * lstAccounts_->verticalHeader()->defaultSectionSize() +
                                 2 * lstAccounts_->frameWidth());
  accounts_label->setBuddy(lstAccounts_);
  layout->addWidget(accounts_label);
  layout->addWidget(lstAccounts_);

  tabAccount_ = new QTabWidget(this);
  tabAccount_->setObjectName("tabAccount");
  tabAccount_->setAccessibleName("Account settings");
  tabAccount_->tabBar()->setAccessibleName("Account settings");
  layout->addWidget(tabAccount_, 1);

  // The account itself: what every provider needs.
  auto* basic = new QWidget;
  basic->setObjectName("pagBasic");
  Form account(basic);
  txtHost_ = account.Field("lblHost", "&Host:", "txtHost", new QLineEdit(basic));
  txtPort_ = account.Field("lblPort", "&Port:", "txtPort", Spin(basic, 1, 65535, 5060));
  txtUser_ = account.Field("lblUser", "&User:", "txtUser", new QLineEdit(basic));
  txtPassword_ = account.Field("lblPassword", "Pass&word:", "txtPassword", new QLineEdit(basic));
  txtPassword_->setEchoMode(QLineEdit::Password);
  txtPassword_->setPlaceholderText("(empty keeps the stored one)");
  cboTransport_ =
      account.Field("lblTransport", "Tra&nsport:", "cboTransport", new QComboBox(basic));
  cboTransport_->addItems({"udp", "tcp", "tls"});
  txtChannels_ = account.Field("lblChannels", "Channel&s:", "txtChannels", Spin(basic, 1, 64, 1));
  chkRegister_ = account.Check("chkRegister", "Re&gister with the host");
  account.Finish();
  basic->setLayout(account.grid());
  tabAccount_->addTab(basic, "&Basic");

  // TLS: the files the server reads; only their names are kept here.
  auto* tls = new QWidget;
  tls->setObjectName("pagTls");
  auto* tls_layout = new QVBoxLayout(tls);
  lblTlsOnly_ = new QLabel("Used when the transport is tls.", tls);
  lblTlsOnly_->setObjectName("lblTlsOnly");
  lblTlsOnly_->setWordWrap(true);
  tls_layout->addWidget(lblTlsOnly_);
  // The TLS fields sit in a frame of their own so that TransportChanged can disable them together,
  // while the hint above, outside the frame, stays readable.
  fraTls_ = new QWidget(tls);
  fraTls_->setObjectName("fraTls");
  Form certificates(fraTls_);
  // This box is made before the Field call because BrowseButton needs it, both as the target of
  // the chosen path and for the parent it shares with the button.
  txtCertificate_ = new QLineEdit(fraTls_);
  txtCertificate_->setPlaceholderText("PEM file; it may hold the key too");
  certificates.Field(
      "lblCertificate", "O&ur certificate:", "txtCertificate", txtCertificate_,
      BrowseButton("cmdCertificate", "Choose our certificate file", txtCertificate_));
  txtKey_ = new QLineEdit(fraTls_);
  txtKey_->setPlaceholderText("(in the certificate file)");
  certificates.Field("lblKey", "Private ke&y:", "txtKey", txtKey_,
                     BrowseButton("cmdKey", "Choose the private key file", txtKey_));
  txtCa_ = new QLineEdit(fraTls_);
  txtCa_->setPlaceholderText("(the system's CAs)");
  certificates.Field("lblCa", "Tru&sted CAs:", "txtCa", txtCa_,
                     BrowseButton("cmdCa", "Choose the trusted CA file", txtCa_));
  chkVerifyIncoming_ = certificates.Check("chkVerifyIncoming",
                                          "Callers must sho&w a certificate signed by these CAs");
  certificates.Finish();
  fraTls_->setLayout(certificates.grid());
  tls_layout->addWidget(fraTls_, 1);
  tabAccount_->addTab(tls, "TLS Certif&icates");

  // What a provider or PBX sometimes needs; the defaults suit most.
  auto* advanced = new QWidget;
  advanced->setObjectName("pagAdvanced");
  Form more(advanced);
  txtLocal_ = more.Field("lblLocal", "Listen o&n:", "txtLocal", new QLineEdit(advanced));
  txtLocal_->setPlaceholderText("0.0.0.0:5060");
  txtMedia_ = more.Field("lblMedia", "Media address:", "txtMedia", new QLineEdit(advanced));
  txtMedia_->setPlaceholderText("(the listening address)");
  txtAuthUser_ =
      more.Field("lblAuthUser", "Aut&hentication user:", "txtAuthUser", new QLineEdit(advanced));
  txtAuthUser_->setPlaceholderText("(the user)");
  txtCallerId_ = more.Field("lblCallerId", "Caller ID (displa&y name):", "txtCallerId",
                            new QLineEdit(advanced));
  txtDomain_ = more.Field("lblDomain", "Domain:", "txtDomain", new QLineEdit(advanced));
  txtDomain_->setPlaceholderText("(the host)");
  txtPeers_ = more.Field("lblPeers", "Further &peers:", "txtPeers", new QLineEdit(advanced));
  txtPeers_->setPlaceholderText("addresses whose calls are taken, separated by ,");
  txtExpiry_ = more.Field("lblExpiry", "Re&gistration lasts (seconds):", "txtExpiry",
                          Spin(advanced, 60, 86400, 3600));
  txtSessionExpires_ =
      more.Field("lblSessionExpires", "Se&ssion timer (seconds):", "txtSessionExpires",
                 Spin(advanced, 90, 86400, 1800));
  txtRing_ = more.Field("lblRing", "Give &up ringing after (seconds):", "txtRing",
                        Spin(advanced, 5, 600, 60));
  txtControlRedundancy_ = more.Field("lblControlRedundancy",
                                     "T.38 redundancy, control messages:", "txtControlRedundancy",
                                     Spin(advanced, 0, 7, 3));
  txtImageRedundancy_ =
      more.Field("lblImageRedundancy", "T.38 redundancy, image data:", "txtImageRedundancy",
                 Spin(advanced, 0, 7, 1));
  chkT38_ = more.Check("chkT38", "Offer and accept T.3&8 (else G.711 only)");
  chkT38_->setChecked(true);
  more.Finish();
  advanced->setLayout(more.grid());
  tabAccount_->addTab(advanced, "Advanced (&X)");

  // Connected only now because TransportChanged uses widgets of two pages, which must exist.
  // Adding the items has already selected udp without a signal, so the call below sets the
  // matching state once by hand.
  connect(cboTransport_, &QComboBox::currentTextChanged, this, [this] { TransportChanged(); });
  TransportChanged();
  connect(lstAccounts_, &QTableWidget::itemSelectionChanged, this, [this] {
    const int row = lstAccounts_->currentRow();
    // The current row can outlive the selection, so both are tested. A row number serves as an
    // index into accounts_ because Load fills the table in the same order and the table is not
    // sorted.
    if (row >= 0 && row < static_cast<int>(accounts_.size()) &&
        !lstAccounts_->selectedItems().isEmpty())
      FillForm(FieldsOfSpec(accounts_[row].spec));
  });

  auto* takes_effect = new QLabel(
      "A running server takes up an account added or removed here within seconds; a "
      "changed account counts from its next start (Stop Service, then Start Service).",
      this);
  takes_effect->setObjectName("lblTakesEffect");
  takes_effect->setWordWrap(true);
  layout->addWidget(takes_effect);

  auto* buttons = new QHBoxLayout;
  // Buttons appear from left to right in the order of these calls.
  auto button = [&](const char* name, const QString& caption) {
    auto* push = Named(new QPushButton(caption, this), name, caption);
    buttons->addWidget(push);
    return push;
  };
  connect(button("cmdSaveAccount", "Sa&ve Account"), &QPushButton::clicked, this,
          [this] { cmdSaveAccount_Click(); });
  connect(button("cmdRemoveAccount", "Re&move Account"), &QPushButton::clicked, this,
          [this] { cmdRemoveAccount_Click(); });
  cmdRegisterNow_ = button("cmdRegisterNow", "R&egister Now");
  connect(cmdRegisterNow_, &QPushButton::clicked, this, [this] { cmdRegisterNow_Click(); });
  cmdCancelRegistration_ = button("cmdCancelRegistration", "Cancel Registration");
  // There is nothing to cancel until cmdRegisterNow_Click has started an attempt.
  cmdCancelRegistration_->setEnabled(false);
  connect(cmdCancelRegistration_, &QPushButton::clicked, this,
          [this] { cmdCancelRegistration_Click(); });
  buttons->addStretch(1);
  layout->addLayout(buttons);

  lblRegistration_ = new QLabel(this);
  lblRegistration_->setObjectName("lblRegistration");
  lblRegistration_->setWordWrap(true);
  lblRegistration_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
  layout->addWidget(lblRegistration_);
  // This must come before Load, which reports a failed read in the same label; clearing the label
  // afterwards would wipe that message.
  Show(QString());
  Load();
}

// The attempt is a child of this tab, so Qt would delete it anyway, but only after the members of
// this class are gone. Deleting it here ends it while they still exist; with no attempt running
// the pointer is null and nothing happens.
LinesTab::~LinesTab() {
  // Cancels a registration under way and waits for its agent to stop.
  delete attempt_;
}

QPushButton* LinesTab::BrowseButton(const char* name, const QString& spoken, QLineEdit* box) {
  auto* button = new QPushButton("...", box->parentWidget());
  button->setObjectName(name);
  button->setAccessibleName(spoken);
  button->setToolTip(spoken);
  connect(button, &QPushButton::clicked, this, [this, box, spoken] {
    const QString current = box->text().trimmed();
    // The dialog opens in the folder of the file already named: "/etc/ssl/private/fax.key" gives
    // "/etc/ssl/private". A relative path is resolved against the working directory.
    const QString start = current.isEmpty() ? "/etc/ssl" : QFileInfo(current).absolutePath();
    const QString chosen = PickFile(this, start, spoken);
    // A cancelled dialog returns nothing and leaves the path as it was.
    if (!chosen.isEmpty())
      box->setText(chosen);
    box->setFocus();
  });
  return button;
}

void LinesTab::Show(const QString& text) {
  lblRegistration_->setText(text);
  // A reader reads the outcome itself; the label is named so while empty.
  lblRegistration_->setAccessibleName(text.isEmpty() ? "Outcome" : text);
}

// Runs when the user changes the transport, and once while the tab is built. Going from udp to tls
// turns port 5060 into 5061 and going back reverses it; a port such as 5070 is left alone.
void LinesTab::TransportChanged() {
  const bool tls = cboTransport_->currentText() == "tls";
  fraTls_->setEnabled(tls);
  lblTlsOnly_->setVisible(!tls);
  // The usual ports go with the transport, unless one was chosen.
  if (tls && txtPort_->value() == 5060)
    txtPort_->setValue(5061);
  else if (!tls && txtPort_->value() == 5061)
    txtPort_->setValue(5060);
}

// Shows the fields of one account in place of whatever the form held, unsaved edits included. The
// spin boxes keep to their ranges, so a ring time of 700 would show as 600, and saving would then
// store 600.
void LinesTab::FillForm(const AccountFields& fields) {
  txtHost_->setText(fields.host);
  txtPort_->setValue(fields.port);
  txtUser_->setText(fields.user);
  // The fields carry no password, and text typed for another account must not be saved with this
  // one.
  txtPassword_->clear();
  txtChannels_->setValue(fields.channels);
  chkRegister_->setChecked(fields.registers);
  txtCertificate_->setText(fields.tls_certificate);
  txtKey_->setText(fields.tls_key);
  txtCa_->setText(fields.tls_ca);
  chkVerifyIncoming_->setChecked(fields.tls_verify_incoming);
  txtLocal_->setText(fields.local);
  txtMedia_->setText(fields.media);
  txtAuthUser_->setText(fields.auth_user);
  txtCallerId_->setText(fields.caller_id);
  txtDomain_->setText(fields.domain);
  txtPeers_->setText(fields.peers);
  txtExpiry_->setValue(fields.expiry);
  txtSessionExpires_->setValue(fields.session_expires);
  txtRing_->setValue(fields.ring);
  txtControlRedundancy_->setValue(fields.control_redundancy);
  txtImageRedundancy_->setValue(fields.image_redundancy);
  chkT38_->setChecked(fields.t38);
  // Last: a change of transport moves a default port, the stored one stays.
  {
    // With the signal let through, an account stored as tls on port 5060 would be moved to 5061
    // when it is selected while the form stands on udp.
    const QSignalBlocker quiet(cboTransport_);
    cboTransport_->setCurrentText(fields.transport);
  }
  // TransportChanged did not run, so the part of its work that does not touch the port is repeated
  // here.
  fraTls_->setEnabled(fields.transport == "tls");
  lblTlsOnly_->setVisible(fields.transport != "tls");
}

// The counterpart of FillForm: a field added to one belongs in the other, or saving would replace
// its stored value with the default. Text is trimmed, since pasted values often bring spaces. The
// password is not part of the fields; cmdSaveAccount_Click takes it straight from its box,
// untrimmed.
AccountFields LinesTab::FormFields() const {
  AccountFields fields;
  fields.host = txtHost_->text().trimmed();
  fields.port = txtPort_->value();
  fields.user = txtUser_->text().trimmed();
  fields.transport = cboTransport_->currentText();
  fields.channels = txtChannels_->value();
  fields.registers = chkRegister_->isChecked();
  fields.tls_certificate = txtCertificate_->text().trimmed();
  fields.tls_key = txtKey_->text().trimmed();
  fields.tls_ca = txtCa_->text().trimmed();
  fields.tls_verify_incoming = chkVerifyIncoming_->isChecked();
  fields.local = txtLocal_->text().trimmed();
  fields.media = txtMedia_->text().trimmed();
  fields.auth_user = txtAuthUser_->text().trimmed();
  fields.caller_id = txtCallerId_->text().trimmed();
  fields.domain = txtDomain_->text().trimmed();
  fields.peers = txtPeers_->text().trimmed();
  fields.expiry = txtExpiry_->value();
  fields.session_expires = txtSessionExpires_->value();
  fields.ring = txtRing_->value();
  fields.control_redundancy = txtControlRedundancy_->value();
  fields.image_redundancy = txtImageRedundancy_->value();
  fields.t38 = chkT38_->isChecked();
  return fields;
}

void LinesTab::Load() {
  // Emptied first, so that after a failed read the table is empty too and does not show accounts
  // that accounts_ no longer has.
  accounts_.clear();
  try {
    accounts_ = ListSipAccounts();
  } catch (const AppError& error) {
    Show("The SIP accounts cannot be read: " + QString::fromStdString(error.description()));
  }
  // Changing the rows can alter the selection, and the resulting signal would refill the form over
  // what the user is typing.
  const QSignalBlocker quiet(lstAccounts_);
  lstAccounts_->setRowCount(static_cast<int>(accounts_.size()));
  for (int row = 0; row < static_cast<int>(accounts_.size()); ++row) {
    const SipAccountEntry& account = accounts_[row];
    const QString cells[] = {
        QString::fromStdString(account.host),   QString::number(account.port),
        QString::fromStdString(account.user),   QString::fromStdString(account.transport),
        QString::number(account.channels),      account.registers ? "yes" : "no",
        account.has_password ? "***" : "(none)"};
    for (int column = 0; column < 7; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      // The key travels with the row, so SelectedKey can name the account without putting it
      // together from the displayed text.
      item->setData(Qt::UserRole, QString::fromStdString(account.key));
      lstAccounts_->setItem(row, column, item);
    }
  }
}

// Returns the store's key for the selected account, or an empty string when none is selected,
// which the callers take as their cue to stop.
std::string LinesTab::SelectedKey() const {
  const int row = lstAccounts_->currentRow();
  if (row < 0 || lstAccounts_->item(row, 0) == nullptr || lstAccounts_->selectedItems().isEmpty())
    return {};
  return lstAccounts_->item(row, 0)->data(Qt::UserRole).toString().toStdString();
}

// Saves the form as an account and returns an empty string, or the reason why nothing was saved.
// Each step runs only while why is empty, so the first problem found is the one reported and the
// store is not touched after a failed check.
QString LinesTab::cmdSaveAccount_Click() {
  const AccountFields fields = FormFields();
  QString why;
  if (fields.host.isEmpty() || fields.user.isEmpty())
    why = "an account needs a host and a user";
  else if (fields.transport == "tls" && fields.tls_certificate.isEmpty())
    why = "the tls transport needs our certificate (TLS Certificates)";
  if (why.isEmpty() && fields.transport == "tls") {
    // The key and CA files are optional, so empty paths are skipped; an empty certificate was
    // already refused above. With udp or tcp the files are not looked at.
    const std::pair<const char*, QString> files[] = {{"Our certificate", fields.tls_certificate},
                                                     {"Private key", fields.tls_key},
                                                     {"Trusted CAs", fields.tls_ca}};
    for (const auto& [field, path] : files) {
      if (why.isEmpty() && !path.isEmpty())
        why = FileProblem(field, path);
    }
  }
  QString spec;
  if (why.isEmpty())
    spec = SpecOfFields(fields, why);
  // Built in the form the stored keys have, for example sip:fax@pbx:5060 for user fax on host pbx.
  // It only decides the wording of the message: after a change of host, user or port it matches no
  // earlier entry, and the account is reported as a new one.
  const QString key = "sip:" + fields.user + "@" + fields.host + ":" + QString::number(fields.port);
  bool replaced = false;
  // The comparison has to come before Load, after which the saved account would itself be in the
  // list.
  for (const SipAccountEntry& account : accounts_)
    replaced = replaced || QString::fromStdString(account.key) == key;
  if (why.isEmpty()) {
    try {
      // An empty password box means that the stored password is kept, as its placeholder tells the
      // user.
      AddSipAccountWithPassword(spec.toStdString(), txtPassword_->text().toStdString());
    } catch (const AppError& error) {
      why = QString::fromStdString(error.description());
    }
  }
  // On failure the form and the typed password stay as they are, so the user can correct one field
  // and save again.
  if (!why.isEmpty()) {
    why = "Nothing was saved: " + why;
    Show(why);
    return why;
  }
  txtPassword_->clear();
  Load();
  // The running server keeps an account's agent while its lines live.
  Show("Saved " + key +
       (replaced ? "; a running server keeps its old settings until its next start"
                 : "; a running server takes it up within seconds"));
  return QString();
}

QString LinesTab::cmdRemoveAccount_Click() {
  // The key is copied before Load rebuilds the rows it is read from.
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
  // The list is read again after a failure as well: if the account had already gone from the
  // store, its row now disappears. Show follows so that the outcome of the removal is what stays
  // in the label.
  Load();
  Show(why.isEmpty() ? "Removed " + QString::fromStdString(key) : why);
  return why;
}

// Starts registering the selected account and returns at once with the text of the status label;
// the outcome arrives later in RegistrationDone. The account is identified by its stored key, so
// unsaved edits in the form have no effect. A call during a running attempt starts nothing and
// returns the current text.
QString LinesTab::cmdRegisterNow_Click() {
  if (attempt_ != nullptr)
    return lblRegistration_->text();
  const std::string key = SelectedKey();
  if (key.empty()) {
    Show("Select an account to register");
    return lblRegistration_->text();
  }
  attempt_ = new RegistrationAttempt(key, kRegisterWaitMs, this);
  connect(attempt_, &RegistrationAttempt::finished, this, &LinesTab::RegistrationDone);
  // Noted before the button is disabled, because Qt takes the focus away from a disabled widget. A
  // keyboard user then lands on Cancel, which must be enabled first to accept the focus.
  const bool had_focus = window()->focusWidget() == cmdRegisterNow_;
  cmdRegisterNow_->setEnabled(false);
  cmdCancelRegistration_->setEnabled(true);
  if (had_focus)
    cmdCancelRegistration_->setFocus();
  Show("Registering " + QString::fromStdString(key) + QString::fromUtf8("\u2026"));
  return lblRegistration_->text();
}

// Only asks the attempt to stop. attempt_ stays set until finished arrives, so no second
// registration can start in between, and the button is disabled so that the request is made once.
void LinesTab::cmdCancelRegistration_Click() {
  if (attempt_ == nullptr)
    return;
  attempt_->Cancel();
  cmdCancelRegistration_->setEnabled(false);
  Show(QString::fromUtf8("Cancelling the registration\u2026"));
}

void LinesTab::RegistrationDone(const QString& outcome) {
  // This slot is called from the attempt's own signal, so the object must outlive the call;
  // deleteLater frees it once control is back in the event loop. Clearing attempt_ lets the next
  // registration start.
  attempt_->deleteLater();
  attempt_ = nullptr;
  cmdRegisterNow_->setEnabled(true);
  // The focus moves while Cancel is still enabled and after Register Now has been enabled again.
  // Disabling Cancel first would let Qt pass the focus to some other widget.
  if (window()->focusWidget() == cmdCancelRegistration_)
    cmdRegisterNow_->setFocus();
  cmdCancelRegistration_->setEnabled(false);
  Show(outcome);
}

}  // namespace telquin
