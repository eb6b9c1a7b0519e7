// Startup: the command line, the usage text, loading.
#include <iostream>

#include "app_error.h"
#include "postvane.h"
#include "smtp/message.h"
#include "text.h"

namespace postvane {

// Joins the lines with CR LF between them and none after the last. Console output has to drop the
// CRs again, as ConsoleUi::ShowMessageBox does.
std::string UsageText() {
  static const char* const kLines[] = {
      "Run using the following command: ",
      "",
      "  Postvane CommandFile",
      "    (CommandFile is an .INI file)",
      "",
      "  Postvane /d CommandFile",
      "    (save Postvane.log in same directory as CommandFile)",
      "",
      "  Postvane /d=DebugFile CommandFile",
      "    (log debug messages to DebugFile)",
      "",
      "  Postvane /d=? CommandFile",
      "    (Ask for the name of the debug log file)",
      "",
      "    **Filenames may not contain spaces**",
  };
  std::string text;
  bool first = true;
  for (const char* line : kLines) {
    if (!first)
      text += "\r\n";
    text += line;
    first = false;
  }
  return text;
}

// Sorts the text by its prefix into usage, one of three debug forms, or a plain command file.
// Without a recognised option the whole text, blanks included, stays the command file.
StartOptions ParseCommandLine(const std::string& text) {
  StartOptions options;
  options.command_file = text;
  // Only the first four characters are lowered, enough for the longest option "/d=?", so "/D"
  // works too while file names keep their letter case.
  std::string lower = ToLower(text.substr(0, 4));
  if (lower.rfind("/?", 0) == 0) {
    options.usage = true;
    return options;
  }
  if (lower.rfind("/d", 0) != 0)
    return options;
  options.debug = true;
  // The longest prefix goes first: "/d=?" also starts with "/d=" and "/d", so a later test would
  // take "?" for a file name.
  if (lower.rfind("/d=?", 0) == 0) {
    options.step = "Ask for debug log file";
    options.ask_debug_file = true;
    options.command_file = TrimBlanks(text.substr(4));
  } else if (lower.rfind("/d=", 0) == 0) {
    options.step = "Setting up debug file";
    std::string rest = TrimBlanks(text.substr(3));
    // The last blank divides the two names: "/d=log.txt mail.ini" gives debug file "log.txt" and
    // command file "mail.ini". With a single word it is the debug file, and the command file,
    // preset to the whole text, must be cleared.
    size_t blank = rest.rfind(' ');
    if (blank == std::string::npos) {
      options.debug_file = rest;
      options.command_file.clear();
    } else {
      options.command_file = rest.substr(blank + 1);
      options.debug_file = rest.substr(0, blank);
    }
  } else {
    options.step = "Setting up default debug file";
    // For "/d mail.ini" the name starts at index 3. The length test covers a bare "/d", where
    // substr(3) would start past the end and throw.
    options.command_file = TrimBlanks(text.size() > 3 ? text.substr(3) : "");
  }
  return options;
}

// Ties each control name to its section and item in the settings. The table is built on the first
// call and shared afterwards; UsePlainControls makes one control per row, in this order.
const std::vector<ControlBinding>& Bindings() {
  using K = ControlKind;
  static const std::vector<ControlBinding> bindings = {
      {"txtFrom", "Section=Test,Item=FromEmail", K::kTextBox},
      {"txtFromName", "Section=Test,Item=FromName", K::kTextBox},
      {"txtTo", "Section=Test,Item=ToEmail", K::kTextBox},
      {"txtToName", "Section=Test,Item=ToName", K::kTextBox},
      {"txtCc", "Section=Test,Item=CCEmail", K::kTextBox},
      {"txtCcName", "Section=Test,Item=CCName", K::kTextBox},
      {"txtBcc", "Section=Test,Item=BCCEmail", K::kTextBox},
      {"txtReply", "Section=Test,Item=ReplyTo", K::kTextBox},
      {"txtSubject", "Section=Test,Item=Subject", K::kTextBox},
      {"txtMessage", "Section=Test,Item=Message", K::kTextBox},
      {"txtAttach", "Section=Test,Item=Attachment", K::kTextBox},
      {"txtHost", "Section=Settings,Item=SMTPHost", K::kTextBox},
      {"txtPort", "Section=Settings,Item=SMTPPort", K::kTextBox},
      {"chkUseSSL", "Section=Settings,Item=UseSSL", K::kCheckBox},
      {"chkSMTPAuth", "Section=Settings,Item=SMTPAuth", K::kCheckBox},
      {"txtUserName", "Section=Settings,Item=UserName", K::kTextBox},
      {"txtPassword", "Section=Settings,Item=Password,Encrypt=True", K::kTextBox},
      {"txtTokenCommand", "Section=Settings,Item=TokenCommand", K::kTextBox},
      {"txtTimeout", "Section=Settings,Item=Timeout", K::kTextBox},
      {"Check1", "Section=Settings,Item=UseHTML", K::kCheckBox},
      {"chkDebug", "Section=Settings,Item=Debug", K::kCheckBox},
      {"chkDebugDetail", "Section=Settings,Item=DebugDetail", K::kCheckBox},
      {"chkAddDate", "Section=Settings,Item=DebugAddDate", K::kCheckBox},
      {"optOverwrite", "Section=Settings,Item=DebugOverwrite", K::kOptionButton},
      {"optAppend", "Section=Settings,Item=DebugAppend", K::kOptionButton},
      {"txtDebugFile", "Section=Settings,Item=DebugFile", K::kTextBox},
  };
  return bindings;
}

// Drops the CRs, as the text may come with CR LF line ends, and writes to standard error. The
// flags are ignored and the answer is 1 whatever was asked.
int ConsoleUi::ShowMessageBox(const std::string& text, int, const std::string& title) {
  std::string shown;
  for (char c : text)
    if (c != '\r')
      shown += c;
  std::cerr << title << ": " << shown << std::endl;
  return 1;
}

// The empty name stands for a cancelled dialog; Load stores it as the debug file name.
std::string ConsoleUi::AskOpenFile(const std::string&, const std::string&) {
  std::cerr << kProgramTitle
            << ": no window to ask for the debug log file; using the default debug file"
            << std::endl;
  return "";
}

Postvane::Postvane(SettingsStore store, Ui& ui) : store_(std::move(store)), ui_(ui) {}
Postvane::~Postvane() = default;

// Builds the controls for running without a window. Call it before Load, as main does, so that the
// controls exist when the fields are loaded.
void Postvane::UsePlainControls() {
  // This destroys the old controls while controls_ may still point at them, so nothing may look up
  // a control until controls_ is replaced below.
  plain_controls_.clear();
  std::vector<BoundControl*> controls;
  for (const ControlBinding& binding : Bindings()) {
    plain_controls_.push_back(std::make_unique<PlainControl>(binding));
    // plain_controls_ owns the objects and controls_ only borrows them. The pointers survive
    // growth of the vector, which moves the unique_ptrs and not the controls.
    controls.push_back(plain_controls_.back().get());
  }
  controls_ = std::move(controls);
}

// Exact, case-sensitive search from the front; nullptr when no control has the name.
BoundControl* Postvane::Control(const std::string& name) const {
  for (BoundControl* control : controls_)
    if (control->Name() == name)
      return control;
  return nullptr;
}

// Returns true only when the program may go on: the usage text and a reported error both end in
// false, and main then skips RunCommandMode.
bool Postvane::Load(const std::string& command_line) {
  step_.clear();
  try {
    setup_ = true;
    StartOptions options = ParseCommandLine(command_line);
    command_file_ = options.command_file;
    if (options.usage) {
      MessageBox(UsageText(), 0);
      return false;
    }
    // Kept before the dialog is opened, so an error there is reported under "Ask for debug log
    // file". An error while parsing is reported with an empty step.
    step_ = options.step;
    if (options.debug)
      debug_ = true;
    if (options.ask_debug_file) {
      debug_file_ = ui_.AskOpenFile("Log Files (*.log)|*.log", "");
    } else {
      debug_file_ = options.debug_file;
    }
  } catch (const telquin::AppError& error) {
    ReportError("Form_Load", step_, error.number(), error.description());
    return false;
  } catch (const std::exception& error) {
    ReportError("Form_Load", step_, telquin::kInvalidProcedureCall, error.what());
    return false;
  }
  // Reached only after the command line was accepted, and outside the try block: an exception from
  // here on goes to the caller and not to ReportError.
  LoadFields("Settings");
  loaded_ = true;
  SetDebug();
  return true;
}

// Needs a successful Load first, which sets command_file_ and leaves setup_ true; that flag is
// cleared before the command file is processed.
void Postvane::RunCommandMode() {
  setup_ = false;
  ProcessCommandFile();
}

}  // namespace postvane
