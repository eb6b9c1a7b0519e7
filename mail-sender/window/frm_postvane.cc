#include "frm_postvane.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app_error.h"
#include "file_version.h"
#include "smtp/header_text.h"
#include "smtp/message.h"
#include "text.h"
#include "token_command.h"

#ifndef POSTVANE_HELP_DIR
#define POSTVANE_HELP_DIR ""
#endif

namespace postvane {

namespace {

// The help page in the program folder (a build folder), else the installed one.
std::string PostvaneHelpPage() {
  std::string beside = telquin::ProgramFolder() + "/help/postvane/index.html";
  // An empty POSTVANE_HELP_DIR leaves no second place to look, so the path beside the program is
  // returned even when no page opens there.
  if (std::ifstream(beside) || *POSTVANE_HELP_DIR == '\0')
    return beside;
  return std::string(POSTVANE_HELP_DIR) + "/index.html";
}

// The core works in UTF-8 std::string and the widgets in QString; Q and S are the two directions.
// Passing the size keeps text after an embedded zero byte.
QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

// Typed password characters show as "*".
class StarPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter)
      return '*';
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

// QLineEdit keeps this much room beside its text on each side.
constexpr int kLineEditTextMargin = 2;

// The width a box needs to show the text whole.
int TextBoxWidthFor(const QLineEdit* box, const QString& text) {
  // Asks the style how much of a 200 pixel box is left for contents and adds the difference to the
  // text width. With text 100 wide and contents 194 wide, the result is 100 + 4 + 1 + 6 = 111.
  QStyleOptionFrame option;
  option.initFrom(box);
  option.rect = QRect(0, 0, 200, 30);
  option.lineWidth =
      box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box) : 0;
  const QRect contents = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
  return box->fontMetrics().horizontalAdvance(text) + 2 * kLineEditTextMargin + 1 +
         (option.rect.width() - contents.width());
}

// A "..." button as wide as its caption needs, never narrower than high.
void FitSmallButton(QPushButton* button) {
  const int text = button->fontMetrics().horizontalAdvance(button->text()) +
                   2 * button->fontMetrics().averageCharWidth();
  // With a text width of 18 and a hinted height of 25, the button becomes 25 wide.
  button->setFixedWidth(std::max(text, button->sizeHint().height()));
}

const char kSampleMessage[] =
    "This is a test message from Postvane.\n"
    "If you can read it, the mail settings work.\n";

// Pairs a configuration field's short name with the line shown when its commit check fails. The
// first column must match the names Configuration::Status knows, and the row order is the order of
// the lines in the message.
const char* const kConfigurationLabels[][2] = {
    {"sendusing", "Internal Error"},
    {"smtpserver", "Bad Host"},
    {"smtpserverport", "Bad Port"},
    {"smtpusessl", "Bad Use SSL Value"},
    {"smtpauthenticate", "Authenticate Option"},
    {"sendusername", "User Name"},
    {"sendpassword", "Password"},
    {"smtpconnectiontimeout", "Connection Timeout"},
};

}  // namespace

// ---- Qt message boxes and dialogs ----

int QtUi::ShowMessageBox(const std::string& text, int style, const std::string& title) {
  // A hook that is set replaces the dialog completely, and its return value goes straight to the
  // caller.
  if (message_box_hook)
    return message_box_hook(text, style, title);
  // Over the window, not in the middle of the screen.
  QMessageBox box(owner_);
  box.setWindowTitle(Q(title));
  QString shown = Q(text);
  // Callers separate lines with CR LF, while the box needs plain LF.
  shown.replace("\r\n", "\n");
  box.setText(shown);
  // Style 16 shows the critical icon and 64 the information icon; other values, such as the 0 used
  // by the send checks, show none.
  box.setIcon(style == 16   ? QMessageBox::Critical
              : style == 64 ? QMessageBox::Information
                            : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  // OK is the sole button, so closing the box in another way gives the same answer.
  return 1;  // OK
}

// Returns an empty string when the user cancels, which Browse takes as "leave the box alone".
std::string QtUi::AskOpenFile(const std::string& filter, const std::string& initial) {
  if (open_file_hook)
    return open_file_hook(filter, initial);
  QString qt_filter;
  if (!filter.empty()) {
    // "Log Files (*.log)|*.log": the text before "|" already names the pattern.
    qt_filter = Q(filter.substr(0, filter.find('|')));
  }
  return S(QFileDialog::getOpenFileName(owner_, QString(), Q(initial), qt_filter));
}

// Qt keeps override cursors on a stack, so wait_depth_ counts the pushes made here. A surplus call
// with false does nothing, which keeps this class from popping a cursor that other code set.
void QtUi::SetWaitCursor(bool waiting) {
  if (waiting) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++wait_depth_;
  } else if (wait_depth_ > 0) {
    QApplication::restoreOverrideCursor();
    --wait_depth_;
  }
}

// Pops what is still pushed: after two calls with true and one with false, one restore remains to
// be done.
void QtUi::ResetCursor() {
  while (wait_depth_ > 0)
    SetWaitCursor(false);
}

// ---- binding of widgets to the settings store ----

class FrmPostvane::Binding : public BoundControl {
 public:
  // The tag is kept as a dynamic property on the widget, where Tag() reads it back. The widget is
  // not owned here; it must outlive this wrapper.
  Binding(QWidget* widget, const ControlBinding& binding) : widget_(widget), binding_(binding) {
    widget_->setProperty("Tag", QString::fromLatin1(binding.tag));
  }
  std::string Name() const override { return S(widget_->objectName()); }
  std::string Tag() const override { return S(widget_->property("Tag").toString()); }
  ControlKind Kind() const override { return binding_.kind; }
  // Gives the text of a single-line or multi-line box, and an empty string for other widgets such
  // as check boxes.
  std::string Text() const override {
    if (auto* box = qobject_cast<QLineEdit*>(widget_))
      return S(box->text());
    if (auto* box = qobject_cast<QPlainTextEdit*>(widget_)) {
      QString text = box->toPlainText();
      // The widget separates lines with LF, but outside it the text uses CR LF. SetText makes the
      // opposite change, so a multi-line text survives loading and saving.
      text.replace("\n", "\r\n");
      return S(text);
    }
    return "";
  }
  void SetText(const std::string& text) override {
    if (auto* box = qobject_cast<QLineEdit*>(widget_))
      box->setText(Q(text));
    if (auto* box = qobject_cast<QPlainTextEdit*>(widget_)) {
      QString plain = Q(text);
      plain.replace("\r\n", "\n");
      box->setPlainText(plain);
    }
  }
  // Covers check boxes and option buttons through their common base; a widget that is no button
  // counts as unchecked.
  bool Checked() const override {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    return button != nullptr && button->isChecked();
  }
  void SetChecked(bool checked) override {
    auto* button = qobject_cast<QAbstractButton*>(widget_);
    if (button == nullptr)
      return;
    if (auto* option = qobject_cast<QRadioButton*>(widget_); option != nullptr && !checked) {
      // An exclusive group would not let a selected option clear itself.
      option->setAutoExclusive(false);
      // Exclusivity is switched back on right after clearing, so the next option selected again
      // clears its sibling.
      option->setChecked(false);
      option->setAutoExclusive(true);
      return;
    }
    // Reached for check boxes and for selecting an option, where Qt's normal behaviour is what is
    // wanted.
    button->setChecked(checked);
  }

 private:
  QWidget* widget_;
  ControlBinding binding_;
};

// ---- the window ----

FrmPostvane::FrmPostvane(Postvane& core, QWidget* parent) : QWidget(parent), core_(core) {
  // The core must outlive the window, since the window keeps a reference to it and calls it again
  // in the destructor.
  setObjectName("frmPostvane");
  setWindowTitle("Postvane Default Properties");
  // The core may run with another user interface class; just the Qt one needs a parent window for
  // its dialogs.
  if (auto* qt_ui = dynamic_cast<QtUi*>(&core_.ui()))
    qt_ui->SetOwner(this);
  // Has to come before the lookup below, which finds the widgets by the object names Build gives
  // them.
  Build();
  std::vector<BoundControl*> controls;
  for (const ControlBinding& binding : Bindings()) {
    auto* widget = findChild<QWidget*>(binding.name);
    // A binding with no widget of that name is skipped, so the core sees no control for it.
    if (widget == nullptr)
      continue;
    // bindings_ owns the wrappers and the core gets plain pointers. These stay valid when the
    // vector grows, because the unique_ptr moves and the object does not.
    bindings_.push_back(std::make_unique<Binding>(widget, binding));
    controls.push_back(bindings_.back().get());
  }
  core_.SetControls(std::move(controls));
}

// Takes back the pointers lent to the core and the dialogs. The body runs before bindings_ is
// destroyed, so the core is not left holding wrappers that are gone.
FrmPostvane::~FrmPostvane() {
  if (auto* qt_ui = dynamic_cast<QtUi*>(&core_.ui()))
    qt_ui->SetOwner(nullptr);
  core_.SetControls({});
}

// Object names set here are more than labels: the constructor looks up bound widgets by them, so
// renaming one silently drops its binding. Widgets made without a parent get one when their layout
// takes them in.
void FrmPostvane::Build() {
  // Stores the new box in the member passed by reference. The sample text is just measured for the
  // minimum width and is not put in the box.
  auto line_edit = [this](QLineEdit*& member, const char* name, const char* tip,
                          const char* sample) {
    member = new QLineEdit;
    member->setObjectName(name);
    if (tip != nullptr)
      member->setToolTip(tip);
    member->setMinimumWidth(TextBoxWidthFor(member, sample));
    return member;
  };
  auto check_box = [](QCheckBox*& member, const char* name, const char* tip) {
    member = new QCheckBox;
    member->setObjectName(name);
    member->setToolTip(tip);
    return member;
  };
  auto label = [](const char* text, const char* name) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    return l;
  };

  fraTestEmail_ = new QGroupBox("Test Email Settings", this);
  fraTestEmail_->setObjectName("fraTestEmail");
  auto* test = new QGridLayout(fraTestEmail_);
  test->setColumnStretch(1, 1);
  // A row holds the address of the member to fill, so one loop can both create the boxes and set
  // the window's pointers.
  struct Row {
    const char* caption;
    const char* label_name;
    QLineEdit** member;
    const char* name;
    const char* tip;
  };
  const Row test_rows[] = {
      {"Sender Email:", "lblFrom", &txtFrom_, "txtFrom", "Enter the sender's email address."},
      {"Sender Name:", "lblFromName", &txtFromName_, "txtFromName",
       "Enter the sender's display name (optional)."},
      {"Recipient Email:", "lblTo", &txtTo_, "txtTo", "Enter the senders email address."},
      {"Recipient Name:", "lblToName", &txtToName_, "txtToName",
       "Enter the senders display name (optional)."},
      {"CC Email:", "lblCc", &txtCc_, "txtCc", "Enter the copy to email address (optional)."},
      {"CC Name:", "lclCcName", &txtCcName_, "txtCcName",
       "Enter the copy to display name (optional)."},
      {"BCC Email:", "lblBcc", &txtBcc_, "txtBcc", nullptr},
      {"Reply To  Email:", "lblReply", &txtReply_, "txtReply",
       "Enter the email address to reply to (optional)."},
      {"Subject:", "lblSubject", &txtSubject_, "txtSubject", "Enter the subject."},
  };
  int row = 0;
  for (const Row& r : test_rows) {
    QLineEdit* box = line_edit(*r.member, r.name, r.tip, "accounts.payable@example.com");
    test->addWidget(Caption(label(r.caption, r.label_name), box), row, 0);
    // Boxes span columns 1 and 2; the attachment and debug file rows leave column 2 for their
    // browse button.
    test->addWidget(box, row, 1, 1, 2);
    ++row;
  }
  txtMessage_ = new QPlainTextEdit;
  txtMessage_->setObjectName("txtMessage");
  txtMessage_->setToolTip("Enter the message on the email.");
  txtMessage_->setPlainText(kSampleMessage);
  // Tab moves on to the next field instead of typing a tab into the message.
  txtMessage_->setTabChangesFocus(true);
  txtMessage_->setMinimumHeight(txtMessage_->fontMetrics().lineSpacing() * 4);
  test->addWidget(Caption(label("Message:", "lblMessage"), txtMessage_), row, 0, Qt::AlignTop);
  test->addWidget(txtMessage_, row, 1, 1, 2);
  // Gives the message row the spare height, so enlarging the window enlarges the text area and not
  // the gaps.
  test->setRowStretch(row++, 1);
  line_edit(txtAttach_, "txtAttach", "Enter the name of a file to attach to the email.",
            "/home/billing/invoice.pdf");
  test->addWidget(Caption(label("Attachment:", "lblAttach"), txtAttach_), row, 0);
  test->addWidget(txtAttach_, row, 1);
  cmdAttachBrowse_ = new QPushButton("...");
  cmdAttachBrowse_->setObjectName("cmdAttachBrowse");
  cmdAttachBrowse_->setToolTip("Press to lookup a file name to attach to the email");
  cmdAttachBrowse_->setAccessibleName("Choose the attachment");
  FitSmallButton(cmdAttachBrowse_);
  test->addWidget(cmdAttachBrowse_, row++, 2);
  cmdSend_ = new QPushButton("Send");
  cmdSend_->setObjectName("cmdSend");
  cmdSend_->setToolTip("Press to send an email with the above info.");
  test->addWidget(cmdSend_, row++, 1, 1, 2, Qt::AlignRight);

  fraConfigure_ = new QGroupBox("Default Configuration", this);
  fraConfigure_->setObjectName("fraConfigure");
  auto* config = new QGridLayout(fraConfigure_);
  config->setColumnStretch(1, 1);
  // The second grid numbers its own rows, and the add helper below advances this counter by
  // reference.
  row = 0;
  auto add = [&](const char* caption, const char* label_name, QWidget* control) {
    config->addWidget(Caption(label(caption, label_name), control), row, 0);
    config->addWidget(control, row++, 1, 1, 2);
  };
  add("Mail Host:", "lblHost",
      line_edit(txtHost_, "txtHost", "Enter the mail server internet name or ip address.",
                "smtp.mail.example.com"));
  add("SMTP Port:", "lblPort",
      line_edit(txtPort_, "txtPort", "Enter the port that the mail server uses.", "00000"));
  add("Use SSL:", "lblUseSSL",
      check_box(chkUseSSL_, "chkUseSSL", "Check if using SSL on the mail server."));
  add("SMTP Auth:", "lblSMTPAuth",
      check_box(chkSMTPAuth_, "chkSMTPAuth", "Check if using SMTP Auth on the mail server."));
  add("User Name:", "lblUserName",
      line_edit(txtUserName_, "txtUserName", "Enter the email user name.",
                "accounts.payable@example.com"));
  add("Password:", "lblPassword",
      line_edit(txtPassword_, "txtPassword", "Enter the email password.", "****************"));
  txtPassword_->setEchoMode(QLineEdit::Password);
  auto* star_style = new StarPasswordStyle;
  // setStyle does not take ownership, so the box is made the parent and deletes the style with
  // itself.
  star_style->setParent(txtPassword_);
  txtPassword_->setStyle(star_style);
  add("Token Command:", "lblTokenCommand",
      line_edit(txtTokenCommand_, "txtTokenCommand",
                "Enter a command that prints an OAuth 2.0 access token, to sign in with it "
                "instead of the password (optional).",
                "oauth2-token --account billing"));
  add("Connection Timeout:", "lblTimeout",
      line_edit(txtTimeout_, "txtTimeout",
                "Enter how many seconds to wait for the mail server to respond (defaults to 15, "
                "max 120).",
                "000"));
  add("Format Mail as HTML:", "lblUseHTML",
      check_box(Check1_, "Check1", "Check if mail messages should be sent using HTML."));
  auto* lnSeperator = new QFrame;
  lnSeperator->setObjectName("lnSeperator");
  lnSeperator->setFrameShape(QFrame::HLine);
  lnSeperator->setFrameShadow(QFrame::Sunken);
  config->addWidget(lnSeperator, row++, 0, 1, 3);
  add("Turn On Debug:", "lblDebug",
      check_box(chkDebug_, "chkDebug", "Check to always turn on debugging."));
  add("Show Detail:", "lblDebugDetail",
      check_box(chkDebugDetail_, "chkDebugDetail", "Check to create a detailed log file."));
  add("Add Date to File Name:", "lblAddDate",
      check_box(chkAddDate_, "chkAddDate", "Check to add the date to the debug file name"));
  // The two options, like the check boxes above: caption, then the button
  // in the column of boxes.
  auto option = [](QRadioButton*& member, const char* name, const char* tip) {
    member = new QRadioButton;
    member->setObjectName(name);
    member->setToolTip(tip);
    return member;
  };
  add("Overwrite:", "lblOverwrite",
      option(optOverwrite_, "optOverwrite",
             "Select to always overwrite the debug file with the current info."));
  add("Append to File:", "lblAppend",
      option(optAppend_, "optAppend",
             "Select this to append to the debug file and not delete the previous entries."));
  line_edit(txtDebugFile_, "txtDebugFile",
            "Enter the name of the debug file to log progress and error mesages.",
            "/var/log/postvane/Postvane.log");
  // Kept in a member because EnableDisableDebug must grey it directly. Caption makes a label
  // follow its control just for buttons, and this one belongs to a text box.
  lblDebugFile_ = Caption(label("Debug File:", "lblDebugFile"), txtDebugFile_);
  config->addWidget(lblDebugFile_, row, 0);
  config->addWidget(txtDebugFile_, row, 1);
  cmdDebugFileBrowse_ = new QPushButton("...");
  cmdDebugFileBrowse_->setObjectName("cmdDebugFileBrowse");
  cmdDebugFileBrowse_->setToolTip("Press to lookup a file to use for the debug log.");
  cmdDebugFileBrowse_->setAccessibleName("Choose the debug file");
  FitSmallButton(cmdDebugFileBrowse_);
  config->addWidget(cmdDebugFileBrowse_, row++, 2);
  // Spare height goes above Save, which then lines up with Send.
  config->setRowStretch(row++, 1);
  cmdSave_ = new QPushButton("Save");
  cmdSave_->setObjectName("cmdSave");
  cmdSave_->setToolTip("Press to save the above informaiton.");
  config->addWidget(cmdSave_, row++, 1, 1, 2, Qt::AlignRight);

  lblProgName_ = label("Postvane", "lblProgName");
  QFont big = lblProgName_->font();
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  lblProgName_->setFont(big);
  // Company and version stay blank until DisplayInfo fills them in.
  lblCompany_ = label("", "lblCompany");
  lblVersion_ = label("", "lblVersion");
  auto* footer = new QHBoxLayout;
  footer->addWidget(lblProgName_);
  footer->addStretch(1);
  footer->addWidget(lblCompany_);
  footer->addSpacing(16);
  footer->addWidget(lblVersion_);

  auto* frames = new QHBoxLayout;
  frames->addWidget(fraTestEmail_, 1);
  frames->addWidget(fraConfigure_, 1);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(frames);
  outer->addLayout(footer);

  // The common dialog of the window: never shown itself, so it is only a name here.
  auto* cd = new QObject(this);
  cd->setObjectName("CD");

  // Fires for typing and for loaded text alike, so the test frame follows the host box in both
  // cases.
  connect(txtHost_, &QLineEdit::textChanged, this, [this] { EnableDisableTest(); });
  // toggled: a click, a key and a screen reader's toggle alike; what the
  // settings set while loading is not the user's change.
  connect(chkDebug_, &QCheckBox::toggled, this, [this] {
    if (!loading_)
      chkDebug_Click();
  });
  connect(cmdAttachBrowse_, &QPushButton::clicked, this, [this] { cmdAttachBrowse_Click(); });
  connect(cmdDebugFileBrowse_, &QPushButton::clicked, this, [this] { cmdDebugFileBrowse_Click(); });
  connect(cmdSave_, &QPushButton::clicked, this, [this] { cmdSave_Click(); });
  connect(cmdSend_, &QPushButton::clicked, this, [this] { cmdSend_Click(); });
  // These two boxes need their focus changes watched; eventFilter turns them into the GotFocus,
  // Validate and LostFocus handlers.
  txtDebugFile_->installEventFilter(this);
  txtTimeout_->installEventFilter(this);

  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this, [] {
    // The page is looked up when help is asked for, not when the window is built.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(PostvaneHelpPage())));
  });
}

QLabel* FrmPostvane::Caption(QLabel* label, QWidget* control) {
  // The buddy link does double duty: Qt uses it for keyboard access, and eventFilter uses it to
  // get from a caption to its button and back.
  label->setBuddy(control);
  if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    // A box without a caption of its own is named by its label.
    QString name = label->text();
    // The ampersand marks a shortcut letter in a label and would be noise in the spoken name.
    button->setAccessibleName(name.remove('&'));
    label->installEventFilter(this);
    // The caption greys with its box.
    button->installEventFilter(this);
    // The filter reports later changes, so the state at the start has to be copied once.
    label->setEnabled(button->isEnabled());
  }
  return label;
}

// One filter serves captions, buttons and two text boxes, so each branch tests the kind or
// identity of the watched object. It needs the buddy links and filters installed by Caption and
// Build.
bool FrmPostvane::eventFilter(QObject* watched, QEvent* event) {
  // A click on a check box's or option's caption works the box, as on a
  // box that carries its own caption.
  if (event->type() == QEvent::EnabledChange)
    if (auto* button = qobject_cast<QAbstractButton*>(watched))
      for (QLabel* caption : findChildren<QLabel*>())
        if (caption->buddy() == button)
          caption->setEnabled(button->isEnabled());
  if (event->type() == QEvent::MouseButtonRelease)
    if (auto* caption = qobject_cast<QLabel*>(watched))
      if (auto* button = qobject_cast<QAbstractButton*>(caption->buddy());
          button != nullptr && button->isEnabled()) {
        // click() sends the same signals as a real click, so toggling through the caption also
        // reaches chkDebug_Click. Returning true then ends the handling of this release.
        button->click();
        return true;
      }
  if (watched == txtDebugFile_ && event->type() == QEvent::FocusIn)
    txtDebugFile_GotFocus();
  if (watched == txtDebugFile_ && event->type() == QEvent::FocusOut)
    txtDebugFile_Validate();
  if (watched == txtTimeout_ && event->type() == QEvent::FocusOut)
    txtTimeout_LostFocus();
  // The focus branches fall through to here, so the text box still gets its own focus event after
  // the handler has run.
  return QWidget::eventFilter(watched, event);
}

void FrmPostvane::closeEvent(QCloseEvent* event) {
  if (core_.debug())
    core_.PrintToDebugFile(false, "Form_Unload");
  // Wait cursors apply to the whole application, so leftovers are removed before the window goes.
  core_.ui().ResetCursor();
  QApplication::processEvents();
  event->accept();
}

// Must run once the core is loaded. While DisplayInfo loads the fields, loading_ holds back
// chkDebug_Click, which is why EnableDisableDebug is called here explicitly and loading_ is
// cleared last.
void FrmPostvane::StartSetupMode() {
  DisplayInfo();
  EnableDisableDebug();
  // Show the start of each loaded text, a path's folder included.
  for (QLineEdit* box : findChildren<QLineEdit*>())
    box->home(false);
  loading_ = false;
}

void FrmPostvane::DisplayInfo() {
  try {
    if (core_.debug())
      core_.PrintToDebugFile(false, "DisplayInfo");
    core_.LoadFields("Test");
    // Needed even though the host box has a change signal: a host that stays empty sends none, and
    // the test frame would stay enabled.
    EnableDisableTest();
    auto record = telquin::VersionRecord::OfThisProgram();
    std::string company, major = "0", minor = "0", revision = "0";
    // Missing parts count as zero: major 2 and minor 1 without a revision show as "Version 2.1.0",
    // and no record at all as "Version 0.0.0".
    if (record) {
      company = record->Query("\\StringFileInfo\\040904B0\\CompanyName").value_or("");
      major = record->Query("\\Numbers\\Major").value_or("0");
      minor = record->Query("\\Numbers\\Minor").value_or("0");
      revision = record->Query("\\Numbers\\Revision").value_or("0");
    }
    lblCompany_->setText(Q(company));
    lblVersion_->setText(Q("Version " + major + "." + minor + "." + revision));
  } catch (const std::exception& error) {
    // A plain exception has no classic number, so a fixed one is reported together with its own
    // text.
    core_.ReportError("DisplayInfo", "", telquin::kInvalidProcedureCall, error.what());
  }
}

void FrmPostvane::EnableDisableTest() {
  // Its log line and its reports carry the name "EnableDisableDebug".
  if (core_.debug())
    core_.PrintToDebugFile(false, "EnableDisableDebug");
  // The text is not trimmed, so a single blank already counts as a host.
  bool flag = !txtHost_->text().isEmpty();
  EnableDisableFrame(fraTestEmail_, flag);
  fraTestEmail_->setToolTip(flag ? QString() : QString("Fill in Mail Host to test"));
}

// Disables the direct children and leaves the frame itself enabled. The search covers the whole
// window, and the parent test picks out the widgets that the frame's layout adopted.
void FrmPostvane::EnableDisableFrame(QGroupBox* frame, bool flag) {
  if (core_.debug())
    core_.PrintToDebugFile(false, "EnableDisableFrame",
                           {S(frame->objectName()), flag ? "True" : "False"});
  for (QWidget* control : findChildren<QWidget*>())
    if (control->parentWidget() == frame)
      control->setEnabled(flag);
}

// The check box itself is left out of the list; otherwise debugging could not be switched on
// again. Captions of the buttons listed here follow through eventFilter.
void FrmPostvane::EnableDisableDebug() {
  if (core_.debug())
    core_.PrintToDebugFile(false, "EnableDisableDebug");
  bool flag = chkDebug_->checkState() != Qt::Unchecked;
  for (QWidget* control :
       std::initializer_list<QWidget*>{lblDebugFile_, chkDebugDetail_, txtDebugFile_,
                                       cmdDebugFileBrowse_, chkAddDate_, optAppend_, optOverwrite_})
    control->setEnabled(flag);
}

void FrmPostvane::chkDebug_Click() {
  if (core_.debug())
    core_.PrintToDebugFile(false, "chkDebug_Click");
  EnableDisableDebug();
  if (chkDebug_->isChecked() && txtDebugFile_->text().isEmpty()) {
    txtDebugFile_->setText("Postvane.log");
    // Set before validating so that the comparison in txtDebugFile_Validate finds no change, and
    // the user gets no notice about a name the program filled in.
    core_.previous_debug_file() = "Postvane.log";
    txtDebugFile_Validate();
  }
}

// Remembers the name on entry, so that leaving the box can tell an edit from a mere visit.
void FrmPostvane::txtDebugFile_GotFocus() {
  core_.previous_debug_file() = S(txtDebugFile_->text());
}

// Runs when the box loses focus and after a default name is filled in. It tidies the name, proves
// that the file can be created, and tells the user where a name without a folder ends up.
void FrmPostvane::txtDebugFile_Validate() {
  try {
    if (core_.debug())
      core_.PrintToDebugFile(false, "txtDebugFile_Validate");
    std::string text = TrimBlanks(S(txtDebugFile_->text()));
    if (S(txtDebugFile_->text()) != text)
      txtDebugFile_->setText(Q(text));
    // An empty name is accepted without a check, and before the core is loaded nothing is tested.
    if (!core_.loaded() || text.empty())
      return;
    // The dated name is what gets tested, while the box and the remembered name keep the undated
    // text.
    std::string name = text;
    if (chkAddDate_->isChecked())
      name = Postvane::AddDateToName(name, Postvane::Today());
    // Has to be asked before the probe, which creates a missing file.
    bool existed = core_.FileExists(name);
    {
      // Append mode leaves an existing log's contents alone. The surrounding block closes the
      // stream before the file may be deleted below.
      std::ofstream probe(name, std::ios::app);
      if (!probe)
        throw telquin::AppError(telquin::kPathNotFound,
                                "Path not found: cannot create the debug file " + name);
    }
    // Removes the empty file left by the probe, but not a log that was there before.
    if (!existed)
      core_.KillFile(name);
    // A change of letter case alone does not count as a new name, so it brings no notice.
    if (ToLower(text) != ToLower(core_.previous_debug_file())) {
      if (text.find('/') == std::string::npos) {
        core_.MessageBox(
            "Because the debug file name does not indicate a directory "
            "it will be created in the directory containing the command file "
            "or, if running in setup mode, the directory that contains the "
            "Postvane program.",
            64, std::string("FYI"));
      }
      // Updated whether or not the notice appeared, so the same name is not announced again.
      core_.previous_debug_file() = text;
    }
  } catch (const telquin::AppError& error) {
    core_.ReportError("txtDebugFile_Validate", "", error.number(), error.description());
  }
}

// Holds the timeout between 1 and 120 seconds: 300 becomes "120", and 0.5 empties the box. The
// number is read once up front, so clearing the box does not affect the second test.
void FrmPostvane::txtTimeout_LostFocus() {
  double seconds = LeadingNumber(S(txtTimeout_->text()));
  if (seconds < 1)
    txtTimeout_->clear();
  if (seconds > 120)
    txtTimeout_->setText("120");
}

// Shared by both browse buttons; the procedure name passed in is what appears in the log and in
// error reports. The box's present text is given to the dialog as its starting point.
void FrmPostvane::Browse(QLineEdit* box, const char* procedure) {
  try {
    if (core_.debug())
      core_.PrintToDebugFile(false, procedure);
    std::string chosen = core_.ui().AskOpenFile("", S(box->text()));
    // Kept as chosen: file names differ by letter case here, so lowering it
    // would name another file.
    if (!chosen.empty())
      box->setText(Q(chosen));
  } catch (const std::exception& error) {
    core_.ReportError(procedure, "", telquin::kInvalidProcedureCall, error.what());
  }
}

void FrmPostvane::cmdAttachBrowse_Click() {
  Browse(txtAttach_, "cmdAttachBrowse_Click");
}
void FrmPostvane::cmdDebugFileBrowse_Click() {
  Browse(txtDebugFile_, "cmdDebugFileBrowse_Click");
}

void FrmPostvane::cmdSave_Click() {
  core_.SaveFields("Settings");
}

void FrmPostvane::cmdSend_Click() {
  std::string& step = core_.step();
  step.clear();
  try {
    if (core_.debug())
      core_.PrintToDebugFile(false, "cmdSend_Click");
    core_.SaveFields("Test");
    core_.CreateMailObjects();
    std::string message;
    if (txtSubject_->text().isEmpty())
      message = "Error, no subject";
    if (txtTo_->text().isEmpty())
      message = "Error, no recipient";
    if (txtFrom_->text().isEmpty())
      message = "Error, no sender";
    if (txtHost_->text().isEmpty())
      message = "Error, mail host has not been configured";
    if (!message.empty()) {
      core_.MessageBox(message, 0);
      core_.ReleaseMailObjects();
      return;
    }

    step = "Setting CDO Schema";
    std::string port = S(txtPort_->text());
    int16_t timeout = NumberConversion(S(txtTimeout_->text()));
    if (timeout == 0)
      timeout = 15;
    core_.SetConnectionFields(S(txtHost_->text()), port.empty() ? "25" : port, std::nullopt,
                              chkUseSSL_->isChecked(), chkSMTPAuth_->isChecked(),
                              S(txtUserName_->text()), S(txtPassword_->text()), timeout);
    if (chkSMTPAuth_->isChecked() && TokenCommandSet(S(txtTokenCommand_->text())))
      core_.UseTokenCommand(S(txtTokenCommand_->text()), timeout, S(txtUserName_->text()));
    try {
      core_.configuration()->Update();
    } catch (const telquin::AppError&) {
      std::string text = "Problen with configuration:";
      for (const auto& [field, caption] : kConfigurationLabels)
        if (core_.configuration()->Status(field) != smtp::Configuration::kStatusOk)
          text += std::string("\r\n") + caption;
      core_.MessageBox(text, 0);
      core_.ReleaseMailObjects();
      return;
    }

    MailJob& job = core_.job();
    job.Recipient = S(txtTo_->text());
    job.RecipientDisplayName = S(txtToName_->text());
    smtp::Message& mail = *core_.message();
    mail.SetProperty("From", smtp::MailboxText(S(txtFromName_->text()), S(txtFrom_->text())));
    if (!txtCc_->text().isEmpty())
      mail.SetProperty("CC", smtp::MailboxText(S(txtCcName_->text()), S(txtCc_->text())));
    mail.SetProperty("BCC", S(txtBcc_->text()));
    mail.SetProperty("ReplyTo", S(txtReply_->text()));
    mail.SetProperty("Subject", S(txtSubject_->text()));
    QString body = txtMessage_->toPlainText();
    body.replace("\n", "\r\n");
    mail.SetProperty(Check1_->isChecked() ? "HTMLBody" : "TextBody", S(body));
    std::string attachments = S(txtAttach_->text());
    if (!attachments.empty()) {
      for (;;) {
        size_t semicolon = attachments.find(';');
        mail.AddAttachment(attachments.substr(0, semicolon), "", "");
        if (semicolon == std::string::npos)
          break;
        attachments = attachments.substr(semicolon + 1);
      }
    }
    mail.SetConfiguration(*core_.configuration());
    std::string result = core_.SendMessage();
    if (!result.empty())
      core_.MessageBox(result, 0);
    core_.ReleaseMailObjects();
  } catch (const telquin::AppError& error) {
    core_.ReportError("cmdSend_Click", step, error.number(), error.description());
  } catch (const std::exception& error) {
    core_.ReportError("cmdSend_Click", step, telquin::kInvalidProcedureCall, error.what());
  }
}

}  // namespace postvane

namespace {

// The order of these locals matters: QApplication must exist before widgets, and destruction runs
// backwards, so the window goes before the core and the core before the user interface it refers
// to.
int RunWindow(int argc, char** argv, const char* command_line, bool usage_only) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Postvane");
  postvane::QtUi ui;
  postvane::Postvane core(postvane::SettingsStore::ForCurrentUser(), ui);
  postvane::FrmPostvane window(core);
  // Load runs for a usage request too, but the function then ends without showing the window. A
  // load that returns false also ends with exit code 0.
  if (!core.Load(command_line) || usage_only)
    return 0;
  if (core.command_mode()) {
    // A "/d=?" run that named a command file: the window was only needed for
    // the dialog.
    core.RunCommandMode();
    return 0;
  }
  // Fields are filled and greyed before the window appears, so the user does not see it change.
  window.StartSetupMode();
  window.show();
  return app.exec();
}

}  // namespace

// C linkage gives the function a plain symbol name, so a caller can find it without C++ name
// mangling.
extern "C" int PostvaneWindowMain(int argc, char** argv, const char* command_line) {
  return RunWindow(argc, argv, command_line, false);
}

// Same start as PostvaneWindowMain, but it returns after Load and does not enter the event loop of
// the main window.
extern "C" int PostvaneShowUsage(int argc, char** argv, const char* command_line) {
  return RunWindow(argc, argv, command_line, true);
}
