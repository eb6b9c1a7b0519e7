#pragma once
// frmPostvane: the setup window. Its boxes are bound to the settings store
// by their Tag property; the test mail goes through the same message layer
// as command mode.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postvane.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace postvane {

// Message boxes and dialogs through Qt. Tests replace the two hooks to answer
// without a modal loop.
class QtUi : public Ui {
 public:
  int ShowMessageBox(const std::string& text, int style, const std::string& title) override;
  std::string AskOpenFile(const std::string& filter, const std::string& initial) override;
  void SetWaitCursor(bool waiting) override;
  void ResetCursor() override;
  // The window the boxes and dialogs stand over.
  void SetOwner(QWidget* owner) { owner_ = owner; }

  std::function<int(const std::string& text, int style, const std::string& title)> message_box_hook;
  std::function<std::string(const std::string& filter, const std::string& initial)> open_file_hook;

 private:
  int wait_depth_ = 0;
  QWidget* owner_ = nullptr;
};

class FrmPostvane : public QWidget {
 public:
  explicit FrmPostvane(Postvane& core, QWidget* parent = nullptr);
  ~FrmPostvane() override;

  // Setup mode's start: DisplayInfo and EnableDisableDebug.
  void StartSetupMode();

  void DisplayInfo();
  void EnableDisableTest();
  void EnableDisableFrame(QGroupBox* frame, bool flag);
  void EnableDisableDebug();
  void chkDebug_Click();
  void txtDebugFile_GotFocus();
  void txtDebugFile_Validate();
  void txtTimeout_LostFocus();
  void cmdAttachBrowse_Click();
  void cmdDebugFileBrowse_Click();
  void cmdSave_Click();
  void cmdSend_Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Binding;
  void Build();
  void Browse(QLineEdit* box, const char* procedure);
  // The label names the control for a screen reader; for a check box or an
  // option a click on it works the control too.
  QLabel* Caption(QLabel* label, QWidget* control);

  Postvane& core_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  // Until setup mode has started, the boxes change because the settings are
  // being loaded, not because the user changed them.
  bool loading_ = true;

  QGroupBox* fraTestEmail_ = nullptr;
  QGroupBox* fraConfigure_ = nullptr;
  QLineEdit *txtFrom_, *txtFromName_, *txtTo_, *txtToName_, *txtCc_, *txtCcName_, *txtBcc_,
      *txtReply_, *txtSubject_, *txtAttach_;
  QPlainTextEdit* txtMessage_;
  QPushButton *cmdAttachBrowse_, *cmdSend_;
  QLineEdit *txtHost_, *txtPort_, *txtUserName_, *txtPassword_, *txtTokenCommand_, *txtTimeout_,
      *txtDebugFile_;
  QCheckBox *chkUseSSL_, *chkSMTPAuth_, *Check1_, *chkDebug_, *chkDebugDetail_, *chkAddDate_;
  QRadioButton *optOverwrite_, *optAppend_;
  QPushButton *cmdDebugFileBrowse_, *cmdSave_;
  QLabel *lblDebugFile_, *lblProgName_, *lblCompany_, *lblVersion_;
};

}  // namespace postvane

// Entry points that the Postvane program looks up after loading the library.
extern "C" int PostvaneWindowMain(int argc, char** argv, const char* command_line);
extern "C" int PostvaneShowUsage(int argc, char** argv, const char* command_line);
