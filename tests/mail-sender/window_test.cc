// The setup window, driven through its real widgets (offscreen) by name.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "frm_postvane.h"
#include "mail_fixture.h"
#include "scramble.h"
#include "test_env.h"

namespace postvane {
namespace {

using telquin::test::IsolatedEnv;
using telquin::test::ReadFile;

// Drives the setup window by setting its fields and clicking its buttons, then checks the widgets,
// the stored settings, the recorded message boxes or the mails a local server received. The Window
// fixture isolates the environment and replaces the modal dialogs with hooks, so that no test
// waits for a person. A test first calls Open, after writing any stored values it wants loaded,
// and then reaches the controls by object name. Each test has its own fixture, while App() keeps
// one QApplication for the whole program.
QApplication& App() {
  // Static because QApplication holds on to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "postvane_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Has to precede the constructor below, which chooses the platform; the 1 overrides a value
    // already set outside.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// One recorded message box. The tests meet style 0 for a failed check, 64 for the FYI note and 16
// for the critical box.
struct Box {
  std::string text;
  int style;
  std::string title;
};

// Members are built before the constructor body runs, so App() is called there and the form, which
// needs a QApplication, is left to Open.
class Window : public ::testing::Test {
 protected:
  Window() {
    App();
    // Stands in for the modal box: it records what would have been shown and answers 1 at once. An
    // empty boxes_ therefore means that the user saw no message.
    ui_.message_box_hook = [this](const std::string& text, int style, const std::string& title) {
      boxes_.push_back({text, style, title});
      return 1;
    };
    ui_.open_file_hook = [](const std::string&, const std::string&) { return std::string(); };
  }
  // Loads as setup mode does.
  void Open() {
    // The form exists before Load runs, and setup mode starts last. Values written to the store
    // after this point are not seen by the load.
    form_ = std::make_unique<FrmPostvane>(core_);
    ASSERT_TRUE(core_.Load(""));
    form_->StartSetupMode();
  }
  // Finds a control by object name and type. A base type such as QWidget lets one loop handle
  // controls of several kinds. A wrong name is reported with that name.
  template <typename T>
  T* W(const char* name) {
    T* widget = form_->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QLineEdit* Edit(const char* name) { return W<QLineEdit>(name); }
  // Delivers the event straight to the widget's handler, before returning. Keyboard focus itself
  // does not move, so this works even in tests that never show the window.
  void Focus(QWidget* widget, QEvent::Type type) {
    QFocusEvent event(type, Qt::TabFocusReason);
    QApplication::sendEvent(widget, &event);
  }
  // Opens the store afresh for each read, so the answer is what was really written and not a value
  // held by core_. A key that was never stored reads as an empty string.
  std::string Stored(const char* section, const char* key) {
    return SettingsStore::ForCurrentUser().Read(section, key);
  }

  // First, so that the store opened for core_ below lies in the isolated environment, and so that
  // this environment is destroyed last.
  IsolatedEnv env_;
  QtUi ui_;
  Postvane core_{SettingsStore::ForCurrentUser(), ui_};
  std::unique_ptr<FrmPostvane> form_;
  std::vector<Box> boxes_;
};

TEST_F(Window, CaptionControlsTipsTagsAndVersion) {
  Open();
  EXPECT_EQ(form_->windowTitle(), "Postvane Default Properties");
  EXPECT_EQ(W<QGroupBox>("fraTestEmail")->title(), "Test Email Settings");
  EXPECT_EQ(W<QGroupBox>("fraConfigure")->title(), "Default Configuration");
  const std::pair<const char*, const char*> tips[] = {
      {"txtTo", "Enter the senders email address."},
      {"txtHost", "Enter the mail server internet name or ip address."},
      {"txtTimeout",
       "Enter how many seconds to wait for the mail server to respond (defaults to 15, max 120)."},
      {"cmdSave", "Press to save the above informaiton."},
      {"optAppend", "Select this to append to the debug file and not delete the previous entries."},
      {"txtBcc", ""},
      {"txtTokenCommand",
       "Enter a command that prints an OAuth 2.0 access token, to sign in with it instead of the "
       "password (optional)."},
  };
  // An empty tip is checked as well: txtBcc must have none.
  for (const auto& [name, tip] : tips)
    EXPECT_EQ(W<QWidget>(name)->toolTip(), tip) << name;
  // Walks the program's own table, so a control added to Bindings() is checked here without a
  // change to this test.
  for (const ControlBinding& binding : Bindings())
    EXPECT_EQ(W<QWidget>(binding.name)->property("Tag").toString(), binding.tag);
  EXPECT_EQ(W<QPushButton>("cmdSend")->text(), "Send");
  EXPECT_EQ(W<QLabel>("lclCcName")->text(), "CC Name:");
  EXPECT_EQ(W<QLabel>("lblProgName")->text(), "Postvane");
  EXPECT_EQ(W<QLabel>("lblCompany")->text(), "Orbiston");
  EXPECT_TRUE(W<QLabel>("lblVersion")->text().startsWith("Version 1."));
  QLineEdit* password = Edit("txtPassword");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // The box is passed along because a style may answer differently for each widget.
  EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password),
            '*');
}

TEST_F(Window, AnEmptyMailHostDisablesTheWholeTestFrame) {
  Open();
  auto* frame = W<QGroupBox>("fraTestEmail");
  for (const char* name : {"txtFrom", "txtMessage", "cmdSend", "cmdAttachBrowse", "lclCcName"})
    EXPECT_FALSE(W<QWidget>(name)->isEnabled()) << name;
  EXPECT_EQ(frame->toolTip(), "Fill in Mail Host to test");
  // The frame stays enabled while the controls in it are disabled one by one. Disabling the frame
  // would disable its children with it, whatever their own state.
  EXPECT_TRUE(frame->isEnabled());
  // One character is enough, and the controls react to the change of text itself; no focus event
  // is sent.
  Edit("txtHost")->setText("m");
  for (const char* name : {"txtFrom", "txtMessage", "cmdSend", "cmdAttachBrowse"})
    EXPECT_TRUE(W<QWidget>(name)->isEnabled()) << name;
  EXPECT_EQ(frame->toolTip(), "");
}

TEST_F(Window, SendChecksInOrderAndStoresTheTestFieldsAnyway) {
  Open();
  Edit("txtHost")->setText("127.0.0.1");
  Edit("txtCc")->setText("cc@x.test");
  W<QPushButton>("cmdSend")->click();
  // Recipient and subject are empty too, yet only the missing sender is reported: the checks stop
  // at the first failure.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Error, no sender");
  EXPECT_EQ(boxes_[0].style, 0);
  // The test fields are stored although the send failed.
  EXPECT_EQ(Stored("Test", "CCEmail"), "cc@x.test");
  EXPECT_EQ(Stored("Settings", "SMTPHost"), "") << "Send stores only the test fields";
}

TEST_F(Window, TimeoutBoxKeepsOneTo120Seconds) {
  Open();
  // Above the range the value becomes the limit, so 200 gives 120. Below 1, as with 0 and 0.5, or
  // without a number, the box is emptied. 1 and 15 are in range and stay as typed.
  const std::pair<const char*, const char*> cases[] = {{"200", "120"}, {"abc", ""},  {"0", ""},
                                                       {"0.5", ""},    {"15", "15"}, {"1", "1"}};
  QLineEdit* box = Edit("txtTimeout");
  for (const auto& [typed, expected] : cases) {
    box->setText(typed);
    // The check happens on leaving the box, so setting the text alone would prove nothing.
    Focus(box, QEvent::FocusOut);
    EXPECT_EQ(box->text().toStdString(), expected) << typed;
  }
}

TEST_F(Window, TurningOnDebugFillsInTheDefaultFileAndEnablesItsControls) {
  Open();
  // The default debug file name has no folder, so anything created from it would land in the
  // current directory. This moves that into the test's own folder.
  std::filesystem::current_path(env_.dir().path());
  auto* debug = W<QCheckBox>("chkDebug");
  EXPECT_FALSE(Edit("txtDebugFile")->isEnabled());
  // click() acts as the user does and emits clicked; setChecked would only change the state.
  debug->click();
  EXPECT_EQ(Edit("txtDebugFile")->text(), "Postvane.log");
  for (const char* name : {"txtDebugFile", "lblDebugFile", "chkDebugDetail", "optAppend"})
    EXPECT_TRUE(W<QWidget>(name)->isEnabled()) << name;
  // The file name filled in by the tick has no folder either, but must not bring up the FYI box
  // that a typed one does.
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(std::filesystem::exists(env_ / "Postvane.log"))
      << "the probe file stays only if it was there";
}

TEST_F(Window, ADebugFileWithoutFolderShowsTheFyiBoxOncePerChange) {
  Open();
  std::filesystem::current_path(env_.dir().path());
  QLineEdit* box = Edit("txtDebugFile");
  // Focus in and focus out together stand for one visit to the box. The first visit changes the
  // text and brings the note; the second changes nothing and must stay silent.
  Focus(box, QEvent::FocusIn);
  box->setText("mail.log");
  Focus(box, QEvent::FocusOut);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "FYI");
  EXPECT_EQ(boxes_[0].style, 64);
  // rfind from position 0 can match only at the start, so this compares the beginning of the text
  // and leaves the rest open.
  EXPECT_EQ(boxes_[0].text.rfind("Because the debug file name does not indicate a directory it "
                                 "will be created in the directory containing the command file",
                                 0),
            0u);
  Focus(box, QEvent::FocusIn);
  Focus(box, QEvent::FocusOut);
  EXPECT_EQ(boxes_.size(), 1u);
  // The text changes again, so silence here comes from the folder in the name and not from an
  // unchanged value.
  box->setText(QString::fromStdString(env_ / "full.log"));
  Focus(box, QEvent::FocusOut);
  EXPECT_EQ(boxes_.size(), 1u) << "a name with a folder needs no note";
}

TEST_F(Window, SaveStoresOnlyTheDefaultConfigurationWithTheScrambledPassword) {
  Open();
  Edit("txtHost")->setText("mail.example.test");
  Edit("txtPort")->setText("587");
  Edit("txtPassword")->setText("Pa55 word");
  W<QCheckBox>("chkSMTPAuth")->setChecked(true);
  W<QRadioButton>("optOverwrite")->setChecked(true);
  Edit("txtSubject")->setText("not stored by Save");
  W<QPushButton>("cmdSave")->click();
  EXPECT_EQ(Stored("Settings", "SMTPHost"), "mail.example.test");
  EXPECT_EQ(Stored("Settings", "SMTPPort"), "587");
  EXPECT_EQ(Stored("Settings", "SMTPAuth"), "True");
  // An untouched box is stored as "False" and not left out.
  EXPECT_EQ(Stored("Settings", "UseSSL"), "False");
  EXPECT_EQ(Stored("Settings", "DebugOverwrite"), "True");
  // The two options are stored under separate keys, so choosing one must also write "False" for
  // the other.
  EXPECT_EQ(Stored("Settings", "DebugAppend"), "False");
  // Compares scrambled text with scrambled text, which relies on Encrypt giving the same result
  // for the same password and key.
  EXPECT_EQ(Stored("Settings", "Password"), Encrypt("Pa55 word", "", kDefaultScramblingKey));
  EXPECT_EQ(Stored("Test", "Subject"), "");
  EXPECT_TRUE(boxes_.empty());
}

// The three ways a person changes a check box or an option: a click on its
// caption, the space key, and a screen reader's toggle.
enum class Toggle { kMouse, kKeyboard, kScreenReader };

TEST_F(Window, EveryCheckBoxAndOptionActsAlikeByMouseKeyboardAndScreenReader) {
  Open();
  std::filesystem::current_path(env_.dir().path());
  // Mouse clicks and keyboard focus need a window that is really shown.
  form_->show();
  QApplication::processEvents();
  auto toggle = [&](QAbstractButton* button, Toggle way) {
    switch (way) {
      case Toggle::kMouse:
        // Clicks the label tied to the button as its buddy, not the button. Without such a label
        // nothing is clicked, and the checks after the toggle fail.
        for (QLabel* caption : form_->findChildren<QLabel*>())
          if (caption->buddy() == button)
            QTest::mouseClick(caption, Qt::LeftButton);
        break;
      case Toggle::kKeyboard:
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        break;
      case Toggle::kScreenReader:
        // Goes through the accessibility interface, the way assistive software reaches a control,
        // so no mouse or key event is involved.
        QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
            QAccessibleActionInterface::toggleAction());
        break;
    }
  };
  // Turning on debugging first: it enables the debug controls below.
  auto* debug = W<QCheckBox>("chkDebug");
  toggle(debug, Toggle::kScreenReader);
  EXPECT_TRUE(debug->isChecked());
  EXPECT_EQ(Edit("txtDebugFile")->text(), "Postvane.log") << "the screen reader's tick acts too";
  EXPECT_TRUE(W<QWidget>("optAppend")->isEnabled());

  // Hides the Box of the message boxes within this test. Each row holds the object name, the name
  // a screen reader speaks and the key under "Settings". chkDebug comes last because its three
  // toggles leave it off, which disables chkDebugDetail.
  struct Box {
    const char* name;
    const char* spoken;
    const char* item;
  } boxes[] = {
      {"chkUseSSL", "Use SSL:", "UseSSL"},
      {"chkSMTPAuth", "SMTP Auth:", "SMTPAuth"},
      {"Check1", "Format Mail as HTML:", "UseHTML"},
      {"chkDebugDetail", "Show Detail:", "DebugDetail"},
      {"chkAddDate", "Add Date to File Name:", "DebugAddDate"},
      {"chkDebug", "Turn On Debug:", "Debug"},
  };
  for (const Box& box : boxes) {
    auto* check = W<QCheckBox>(box.name);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(check)->text(QAccessible::Name), box.spoken);
    for (Toggle way : {Toggle::kMouse, Toggle::kKeyboard, Toggle::kScreenReader}) {
      SCOPED_TRACE(std::string(box.name) + " way " + std::to_string(static_cast<int>(way)));
      const bool was = check->isChecked();
      toggle(check, way);
      // Compared with the state just before, so a way that does nothing fails, and so does one
      // that toggles twice.
      ASSERT_NE(check->isChecked(), was);
      // Saving after each toggle shows that the new state reaches the store, not just the screen.
      W<QPushButton>("cmdSave")->click();
      EXPECT_EQ(Stored("Settings", box.item), check->isChecked() ? "True" : "False");
    }
  }
  // chkDebug was toggled three times: off again, its controls with it.
  EXPECT_FALSE(W<QWidget>("optAppend")->isEnabled());
  // Turns debugging on again, since the two options below are disabled without it.
  W<QCheckBox>("chkDebug")->click();

  auto* overwrite = W<QRadioButton>("optOverwrite");
  auto* append = W<QRadioButton>("optAppend");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(overwrite)->text(QAccessible::Name),
            "Overwrite:");
  // Each row after the first picks the option that is not selected, so every step has to change
  // the choice. Both options get the screen reader's action.
  const std::pair<QRadioButton*, Toggle> choices[] = {{overwrite, Toggle::kMouse},
                                                      {append, Toggle::kKeyboard},
                                                      {overwrite, Toggle::kScreenReader},
                                                      {append, Toggle::kScreenReader}};
  for (const auto& [option, way] : choices) {
    SCOPED_TRACE(option->objectName().toStdString() + " way " +
                 std::to_string(static_cast<int>(way)));
    toggle(option, way);
    // An option can only be chosen, not switched off by a second press, so the expected state is
    // always checked.
    ASSERT_TRUE(option->isChecked());
    W<QPushButton>("cmdSave")->click();
    EXPECT_EQ(Stored("Settings", "DebugOverwrite"), option == overwrite ? "True" : "False");
    EXPECT_EQ(Stored("Settings", "DebugAppend"), option == append ? "True" : "False");
  }
  // The streamed text is evaluated only when the check fails, so boxes_[0] is read only if there
  // is a box.
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
}

TEST_F(Window, TabKeyGoesDownEachFrameInTurn) {
  Open();
  std::vector<std::string> order;
  QWidget* widget = form_.get();
  // The focus chain is a ring that includes the form, so the walk starts there and ends on coming
  // back to it. The test comes after the step because start and end are the same widget.
  do {
    widget = widget->nextInFocusChain();
    // Labels and frames are in the chain too; this keeps the widgets that the Tab key can stop at.
    // Disabled ones are listed as well, which is why txtFrom appears although no host is filled
    // in.
    if (widget->focusPolicy() & Qt::TabFocus)
      order.push_back(widget->objectName().toStdString());
  } while (widget != form_.get());
  EXPECT_EQ(order, (std::vector<std::string>{"txtFrom",
                                             "txtFromName",
                                             "txtTo",
                                             "txtToName",
                                             "txtCc",
                                             "txtCcName",
                                             "txtBcc",
                                             "txtReply",
                                             "txtSubject",
                                             "txtMessage",
                                             "txtAttach",
                                             "cmdAttachBrowse",
                                             "cmdSend",
                                             "txtHost",
                                             "txtPort",
                                             "chkUseSSL",
                                             "chkSMTPAuth",
                                             "txtUserName",
                                             "txtPassword",
                                             "txtTokenCommand",
                                             "txtTimeout",
                                             "Check1",
                                             "chkDebug",
                                             "chkDebugDetail",
                                             "chkAddDate",
                                             "optOverwrite",
                                             "optAppend",
                                             "txtDebugFile",
                                             "cmdDebugFileBrowse",
                                             "cmdSave"}));
}

TEST_F(Window, LoadingATickedDebugBoxChangesNothing) {
  // Written before Open, so that the load finds it and ticks the box from code, without a click.
  SettingsStore::ForCurrentUser().Write("Settings", "Debug", "True");
  Open();
  EXPECT_TRUE(W<QCheckBox>("chkDebug")->isChecked());
  EXPECT_EQ(Edit("txtDebugFile")->text(), "") << "only the user's tick fills in a file name";
  // The state of the dependent controls must still follow the loaded tick, even though no file
  // name is filled in.
  EXPECT_TRUE(W<QWidget>("txtDebugFile")->isEnabled());
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(Window, ABadPortIsNamedInTheConfigurationBox) {
  Open();
  Edit("txtHost")->setText("127.0.0.1");
  // The other fields hold usable values, so the port is the only thing left to stop the send.
  Edit("txtPort")->setText("abc");
  Edit("txtFrom")->setText("me@x.test");
  Edit("txtTo")->setText("a@x.test");
  Edit("txtSubject")->setText("s");
  W<QPushButton>("cmdSend")->click();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Problen with configuration:\r\nBad Port");
}

TEST_F(Window, ATestMailArrivesWithTheTypedFields) {
  test::SmtpServer server(env_.dir().path(), {});
  ASSERT_TRUE(server.started());
  // Stored before Open to show that the message box is filled from the "Test" section.
  SettingsStore::ForCurrentUser().Write("Test", "Message", "stored body");
  Open();
  EXPECT_EQ(W<QPlainTextEdit>("txtMessage")->toPlainText(), "stored body");
  Edit("txtHost")->setText("127.0.0.1");
  Edit("txtPort")->setText(QString::number(server.port()));
  Edit("txtFrom")->setText("me@x.test");
  Edit("txtFromName")->setText("Test Sender");
  Edit("txtTo")->setText("a@x.test;b@x.test");
  Edit("txtToName")->setText("First;Second");
  Edit("txtCc")->setText("cc@x.test");
  Edit("txtSubject")->setText("Test from the window");
  W<QPlainTextEdit>("txtMessage")->setPlainText("Hello\nfrom the window");
  W<QPushButton>("cmdSend")->click();
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
  auto mails = server.Mails();
  // Each address in txtTo gets a mail of its own, so two addresses make two mails; the copy
  // address adds none.
  ASSERT_EQ(mails.size(), 2u);
  test::ParsedMail first = test::ParseMail(mails[0].raw);
  EXPECT_EQ(first.headers["from"], "Test Sender <me@x.test>");
  EXPECT_EQ(first.headers["to"], "First <a@x.test>");
  EXPECT_EQ(first.headers["cc"], "cc@x.test");
  EXPECT_EQ(first.headers["subject"], "Test from the window");
  ASSERT_EQ(first.parts.size(), 1u);
  // The editor separates lines with a bare LF. The mail carries CR LF and ends its last line,
  // while the stored copy checked below has CR LF but no final line end.
  EXPECT_EQ(first.parts[0].decoded, "Hello\r\nfrom the window\r\n");
  EXPECT_EQ(test::ParseMail(mails[1].raw).headers["to"], "Second <b@x.test>");
  EXPECT_EQ(Stored("Test", "Message"), "Hello\r\nfrom the window");

  // A refused send is shown as the server's reply.
  Edit("txtTo")->setText("a@x.test");
  // The server listens on another port, so this connection fails and the box has to name the host
  // and port that were tried.
  Edit("txtPort")->setText("1");
  // Limits the wait in case the connection hangs instead of being refused.
  Edit("txtTimeout")->setText("3");
  W<QPushButton>("cmdSend")->click();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("127.0.0.1:1"), std::string::npos) << boxes_[0].text;
}

TEST_F(Window, ATestMailSignsInWithTheTokenCommandsToken) {
  test::ServerOptions options;
  options.oauth = "user:tok-4711";
  // With a single mechanism on offer, the list of sign-ins can be compared exactly.
  options.oauth_mechanisms = {"XOAUTH2"};
  test::SmtpServer server(env_.dir().path(), options);
  ASSERT_TRUE(server.started());
  // echo ends its output with a line break. The server accepts only tok-4711, so that break must
  // not become part of the token.
  telquin::test::WriteFile(env_ / "token.sh", "#!/bin/sh\necho tok-4711\n");
  // The file is run as a command and therefore needs the execute right.
  std::filesystem::permissions(env_ / "token.sh", std::filesystem::perms::owner_all);
  Open();
  Edit("txtHost")->setText("127.0.0.1");
  Edit("txtPort")->setText(QString::number(server.port()));
  W<QCheckBox>("chkSMTPAuth")->setChecked(true);
  Edit("txtUserName")->setText("user");
  Edit("txtTokenCommand")->setText(QString::fromStdString(env_ / "token.sh"));
  Edit("txtFrom")->setText("me@x.test");
  Edit("txtTo")->setText("a@x.test");
  Edit("txtSubject")->setText("s");
  W<QPushButton>("cmdSend")->click();
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
  // No password was typed, so this mail can only have been let in by the token.
  EXPECT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.SignIns(), "XOAUTH2\n");
  W<QPushButton>("cmdSave")->click();
  // Save keeps the command itself, not the token it printed.
  EXPECT_EQ(Stored("Settings", "TokenCommand"), env_ / "token.sh");

  // A failing command is reported in the critical box with its status.
  Edit("txtTokenCommand")->setText("/bin/false");
  W<QPushButton>("cmdSend")->click();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("Extra Info: Getting the access token"), std::string::npos);
  EXPECT_NE(boxes_[0].text.find("/bin/false failed with exit status 1"), std::string::npos);
  // Still the one mail from before: without a token nothing is sent.
  EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(Window, FailuresInSetupModeShowTheCriticalBox) {
  Open();
  // Calls the report directly, with procedure, step, number and description, so no real failure
  // has to be provoked. Open is needed first because it puts the program into setup mode.
  core_.ReportError("cmdSend_Click", "Setting CDO Schema", 5, "broken");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].style, 16);
  EXPECT_EQ(boxes_[0].title, "Postvane");
  // Compared as a whole, so the CR LF breaks, the tabs and the order of the four values are all
  // fixed.
  EXPECT_EQ(boxes_[0].text,
            "An error has occured.\r\n\tProcedure: cmdSend_Click\r\n\tExtra Info: Setting CDO "
            "Schema\r\n\tError Number: 5\r\n\tError Description: broken");
}

}  // namespace
}  // namespace postvane
