// Writes a picture of the setup window at its first size, filled in as an
// administrator would (run under QT_SCALE_FACTOR=2 for the large picture):
//   postvane_screenshot <out.png>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "frm_postvane.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: postvane_screenshot <out.png>\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char config[] = "/tmp/postvane-shot-XXXXXX";
  if (mkdtemp(config) == nullptr)
    return 1;
  setenv("XDG_CONFIG_HOME", config, 1);
  QApplication app(argc, argv);
  postvane::QtUi ui;
  postvane::Postvane core(postvane::SettingsStore::ForCurrentUser(), ui);
  postvane::FrmPostvane window(core);
  core.Load("");
  window.StartSetupMode();
  auto set = [&](const char* name, const char* text) {
    window.findChild<QLineEdit*>(name)->setText(text);
  };
  set("txtHost", "mail.example.com");
  set("txtPort", "587");
  set("txtUserName", "billing");
  set("txtPassword", "secret");
  set("txtTimeout", "30");
  set("txtFrom", "billing@example.com");
  set("txtFromName", "Billing");
  set("txtTo", "office@example.com");
  set("txtSubject", "Postvane test");
  window.findChild<QPlainTextEdit*>("txtMessage")
      ->setPlainText(
          "This is a test message from Postvane.\nIf you can read it, the mail settings work.");
  window.findChild<QCheckBox*>("chkUseSSL")->setChecked(true);
  window.findChild<QCheckBox*>("chkSMTPAuth")->setChecked(true);
  window.findChild<QRadioButton*>("optAppend")->setChecked(true);
  // Its own size, whatever the (small) offscreen screen would allow.
  window.resize(window.sizeHint());
  window.show();
  QApplication::processEvents();
  bool saved = window.grab().save(argv[1]);
  std::error_code ignored;  // a leftover in /tmp is no reason to fail the picture
  std::filesystem::remove_all(config, ignored);
  return saved ? 0 : 1;
}
