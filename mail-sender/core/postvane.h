#pragma once
// The mail sender's logic without any window: startup, command mode, the
// tagged settings, the debug log and error reporting, and the road to the
// message layer. The setup window drives the same object through its own
// controls; command mode uses controls held in memory.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings_store.h"

namespace postvane {

namespace smtp {
class Message;
class Configuration;
class Transport;
}  // namespace smtp

inline constexpr char kProgramTitle[] = "Postvane";
inline constexpr char kPasswordMask[] = "********";

// The usage text, lines joined by CR LF (no CR LF after the last).
std::string UsageText();

// What the command line asks for.
struct StartOptions {
  bool usage = false;
  bool debug = false;
  bool ask_debug_file = false;  // "/d=?"
  std::string debug_file;
  std::string command_file;  // empty: setup mode
  std::string step;          // the step text of reading it
};
StartOptions ParseCommandLine(const std::string& text);

// ---- controls bound to the settings store ----

enum class ControlKind { kTextBox, kCheckBox, kOptionButton };

class BoundControl {
 public:
  virtual ~BoundControl() = default;
  virtual std::string Name() const = 0;
  virtual std::string Tag() const = 0;
  virtual ControlKind Kind() const = 0;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual bool Checked() const = 0;
  virtual void SetChecked(bool checked) = 0;
};

struct ControlBinding {
  const char* name;
  const char* tag;
  ControlKind kind;
};
// Every bound control of the window, in the window's control order.
const std::vector<ControlBinding>& Bindings();

// A control held in memory (command mode, tests).
class PlainControl : public BoundControl {
 public:
  explicit PlainControl(const ControlBinding& binding) : binding_(binding) {}
  std::string Name() const override { return binding_.name; }
  std::string Tag() const override { return binding_.tag; }
  ControlKind Kind() const override { return binding_.kind; }
  std::string Text() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  bool Checked() const override { return checked_; }
  void SetChecked(bool checked) override { checked_ = checked; }

 private:
  ControlBinding binding_;
  std::string text_;
  bool checked_ = false;
};

struct ControlTags {
  std::string section;
  std::string key;
  bool encrypt = false;
};

// The value of one name in a tag text, "" when absent.
std::string GetTag(const std::string& tag, const std::string& name);

// ---- what the core needs of a window system ----

class Ui {
 public:
  virtual ~Ui() = default;
  // Styles: 0 OK only, 16 critical, 64 information. Returns the pressed button.
  virtual int ShowMessageBox(const std::string& text, int style, const std::string& title) = 0;
  // An open-file dialog; "" when cancelled.
  virtual std::string AskOpenFile(const std::string& filter, const std::string& initial) = 0;
  virtual void SetWaitCursor(bool /*waiting*/) {}
  virtual void ResetCursor() {}
};

// No window: message boxes go to stderr, dialogs count as cancelled.
class ConsoleUi : public Ui {
 public:
  int ShowMessageBox(const std::string& text, int style, const std::string& title) override;
  std::string AskOpenFile(const std::string& filter, const std::string& initial) override;
};

// ---- the mail job ----

struct MailJob {
  std::string Attachment;
  std::string BccRecipient;
  std::string CcDisplayName;
  std::string CcRecipient;
  std::string From;
  std::string FromDisplayName;
  std::string MessageBody;
  std::string Password;
  std::string Recipient;
  std::string RecipientDisplayName;
  std::string ReplyToAddress;
  bool SMTPAuth = false;
  std::string SMTPHost;
  int32_t SMTPPort = 0;  // 0..65535 (the Part's 16-bit number stopped at 32767)
  std::string Subject;
  int16_t Timeout = 0;
  bool UseHTML = false;
  bool UseSSL = false;
  std::string UserName;
  std::string TokenCommand;  // stored setting: prints an OAuth 2.0 access token
  std::string ResultText;
};

class Postvane {
 public:
  Postvane(SettingsStore store, Ui& ui);
  ~Postvane();

  // ---- startup ----
  // Steps of loading up to the mode: the command line (asking for the debug
  // file when told), the "Settings" values into the controls, SetDebug.
  // False when the usage text was shown instead.
  bool Load(const std::string& command_line);
  bool command_mode() const { return !command_file_.empty(); }
  // Command mode: the whole run.
  void RunCommandMode();

  // The controls bound to the store, in window order. Command mode uses
  // UsePlainControls; the window hands in its own.
  void SetControls(std::vector<BoundControl*> controls) { controls_ = std::move(controls); }
  void UsePlainControls();
  BoundControl* Control(const std::string& name) const;

  // ---- debug log and errors ----
  void SetDebug();
  std::string AddDirectoryToDebugFile(const std::string& name) const;
  void PrintToDebugFile(bool detail, const std::string& text,
                        std::initializer_list<std::string> extras = {});
  void ReportError(const std::string& procedure, const std::string& step, long number,
                   const std::string& description);
  int MessageBox(const std::string& text, int style, std::optional<std::string> title = {});
  void KillFile(const std::string& path);
  bool FileExists(const std::string& path);
  // The debug file name with the date put in (SetDebug's rule).
  static std::string AddDateToName(const std::string& name, const std::string& yyyymmdd);
  static std::string Today();  // yyyymmdd

  // ---- tagged settings ----
  ControlTags GetTags(const BoundControl& control);
  void LoadFields(const std::string& section);
  void SaveFields(const std::string& section);
  std::string Encrypt(const std::string& text, const std::string& key = "");
  std::string Decrypt(const std::string& text, const std::string& key = "");
  std::string ScramblingKey() const;

  // ---- command file ----
  void ProcessCommandFile();
  void OutputResult();
  std::string ChangeLF(const std::string& text);
  void ReportVariables();

  // ---- message layer ----
  // Creates fresh message and configuration objects (held until released).
  void CreateMailObjects();
  void ReleaseMailObjects();
  smtp::Message* message() const { return message_.get(); }
  smtp::Configuration* configuration() const { return configuration_.get(); }
  // Sets the eight connection fields in order (not committed).
  void SetConnectionFields(const std::string& host, const std::string& port_text,
                           std::optional<int32_t> port_number, bool use_ssl, bool authenticate,
                           const std::string& user_name, const std::string& password,
                           int16_t timeout);
  std::string SendMessage();
  // Runs the token command and has the configuration sign in with its token
  // for `user_name` (the step text names the step while it runs). A user name
  // that cannot sign in with a token fails before the command runs.
  void UseTokenCommand(const std::string& command, int timeout_seconds,
                       const std::string& user_name);

  // ---- state ----
  MailJob& job() { return job_; }
  std::string& step() { return step_; }
  const std::string& command_file() const { return command_file_; }
  bool debug() const { return debug_; }
  const std::string& debug_file() const { return debug_file_; }
  bool loaded() const { return loaded_; }
  bool setup() const { return setup_; }
  void set_setup(bool setup) { setup_ = setup; }
  SettingsStore& store() { return store_; }
  Ui& ui() { return ui_; }
  std::string& previous_debug_file() { return previous_debug_file_; }
  // Tests and the fuzzer replace the SMTP transport.
  void SetTransportFactory(std::function<std::shared_ptr<smtp::Transport>()> factory) {
    transport_factory_ = std::move(factory);
  }

 private:
  void Entry(const std::string& name, std::initializer_list<std::string> extras = {});
  void ApplyCommandLine(const std::string& line);
  void SetUpMessage();

  SettingsStore store_;
  Ui& ui_;
  std::vector<BoundControl*> controls_;
  std::vector<std::unique_ptr<PlainControl>> plain_controls_;
  MailJob job_;
  std::string command_file_;
  std::string step_;
  std::string debug_file_;
  std::string previous_debug_file_;
  bool debug_ = false;
  bool detail_ = false;
  bool add_date_ = false;
  bool overwrite_ = false;
  bool setup_ = true;
  bool loaded_ = false;
  std::unique_ptr<smtp::Message> message_;
  std::unique_ptr<smtp::Configuration> configuration_;
  std::function<std::shared_ptr<smtp::Transport>()> transport_factory_;
};

}  // namespace postvane
