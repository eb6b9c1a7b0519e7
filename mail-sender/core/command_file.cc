// Command mode: the command file, the result file, and the road to the
// message layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app_error.h"
#include "postvane.h"
#include "smtp/bearer_dialogue.h"
#include "smtp/header_text.h"
#include "smtp/message.h"
#include "text.h"
#include "token_command.h"

namespace postvane {

namespace {

// An empty password stays empty, so the log still shows whether one was given at all.
std::string Mask(const std::string& password) {
  return password.empty() ? "" : kPasswordMask;
}

std::string Flag(bool value) {
  return value ? "True" : "False";
}

// The scrambled password is as good as the password: lines that carry one
// are logged and reported with the mask in its place.
std::string Masked(const std::string& line) {
  // The key is compared trimmed and without regard to case, so "password = abc" is shown as
  // "password =" followed by the mask. Lines without "=" or with another key pass through
  // unchanged.
  size_t equals = line.find('=');
  if (equals == std::string::npos ||
      !EqualsIgnoreCase(TrimBlanks(line.substr(0, equals)), "Password"))
    return line;
  return line.substr(0, equals + 1) + Mask(TrimBlanks(line.substr(equals + 1)));
}

std::string DateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%m/%d/%Y %H:%M:%S", &local);
  return buffer;
}

}  // namespace

// Runs one job from start to end. The stored settings fill job_ first and the command file's lines
// then override them. After that come the checks, the send and the result. An empty
// job_.ResultText stands for success throughout, so each failure has to put some text there. step_
// is set before each stage because the handlers at the end report it and make it the result text.
void Postvane::ProcessCommandFile() {
  try {
    step_.clear();
    Entry("ProcessCommandFile");
    job_.ResultText = "";
    PrintToDebugFile(false, "Command=" + command_file_);

    job_.SMTPHost = store_.Read("Settings", "SMTPHost");
    job_.SMTPPort = PortConversion(store_.Read("Settings", "SMTPPort"));
    job_.SMTPAuth = FlagConversion(store_.Read("Settings", "SMTPAuth"));
    job_.Timeout = NumberConversion(store_.Read("Settings", "Timeout"));
    // A stored timeout that converts to 0 becomes 30 seconds. This happens before the command file
    // is read, so a Timeout line there replaces the default too.
    if (job_.Timeout == 0)
      job_.Timeout = 30;
    job_.UseHTML = FlagConversion(store_.Read("Settings", "UseHTML"));
    job_.UseSSL = FlagConversion(store_.Read("Settings", "UseSSL"));
    job_.UserName = store_.Read("Settings", "UserName");
    job_.TokenCommand = store_.Read("Settings", "TokenCommand");

    step_ = "Decrypting password";
    PrintToDebugFile(false, "Decrypting password");
    job_.Password = Decrypt(store_.Read("Settings", "Password"));
    PrintToDebugFile(false, "Setting default password to " + Mask(job_.Password));
    if (debug_)
      ReportVariables();

    PrintToDebugFile(false, "Setting CDO Objects");
    step_ = "Setting CDO Objects";
    // Must come before the command file is read: ApplyCommandLine hands keys it does not know
    // straight to message_, which is null until now.
    CreateMailObjects();

    // Set before the read, so that a file that cannot be opened is reported by its name.
    step_ = "Can't open input file - " + command_file_;
    std::string bytes = ReadWholeFile(command_file_);
    for (const std::string& line : SplitLines(bytes))
      ApplyCommandLine(line);

    // Without a sender the envelope would carry the bounce sender "<>" and the
    // mail no From line: refused, as the test mail refuses it. Checked first,
    // so the other checks still report what they always did.
    if (TrimBlanks(job_.From).empty())
      job_.ResultText = "Error, no sender";
    // Each check overwrites the one before, so the last that fails is the one reported. A job with
    // neither sender nor subject says "Error, no subject", and a missing mail host wins over
    // everything else.
    if (job_.Subject.empty())
      job_.ResultText = "Error, no subject";
    if (job_.Recipient.empty())
      job_.ResultText = "Error, no recipient";
    if (job_.SMTPHost.empty())
      job_.ResultText = "Error, mail host has not been configured";

    if (job_.ResultText.empty()) {
      PrintToDebugFile(false, "Done Processing Command File: " + DateTimeNow());
      if (debug_)
        ReportVariables();
      PrintToDebugFile(false, "Setting CDO Schema");
      step_ = "Setting CDO Schema";
      // The port is already a number here, so the empty port text is never used.
      SetConnectionFields(job_.SMTPHost, "", job_.SMTPPort, job_.UseSSL, job_.SMTPAuth,
                          job_.UserName, job_.Password, job_.Timeout);
      // A configuration that would be refused asks for no token.
      configuration_->Update();
      if (job_.SMTPAuth && TokenCommandSet(job_.TokenCommand)) {
        UseTokenCommand(job_.TokenCommand, job_.Timeout, job_.UserName);
        // The token was put into the configuration after the first Update, so it is updated again
        // before SetUpMessage passes it to the message.
        configuration_->Update();
      }
      SetUpMessage();
      // Empty when every recipient's mail was sent, otherwise the text of the refusal or error.
      job_.ResultText = SendMessage();
    }
    step_ = "Calling OutputResult";
    PrintToDebugFile(false, "Calling OutputResult");
    OutputResult();
    ReleaseMailObjects();
  } catch (const telquin::AppError& error) {
    ReportError("ProcessCommandFile", step_, error.number(), error.description());
    job_.ResultText = step_;
  } catch (const std::exception& error) {
    ReportError("ProcessCommandFile", step_, telquin::kInvalidProcedureCall, error.what());
    job_.ResultText = step_;
  }
}

// Applies one "key=value" line to job_. Keys match without regard to case, and a line that does
// not split into key and value is ignored. A repeated key replaces the earlier value, except
// Attachment, which collects.
void Postvane::ApplyCommandLine(const std::string& line) {
  std::string shown = Masked(line);
  // The length of the line shown, not of the line: it would tell the
  // password's length.
  PrintToDebugFile(false, "Length/Line=" + std::to_string(shown.size()) + "/" + shown);
  step_ = "Processing line=" + shown;
  std::string key, value;
  if (!SplitKeyValue(line, key, value))
    return;
  bool is_password = EqualsIgnoreCase(key, "Password");
  // step_ can end up in the error report and the result text, so the password is masked here as
  // well as in the log.
  step_ = "Working on Type=" + key + " Value=" + (is_password ? Mask(value) : value);
  auto is = [&key](const char* name) { return EqualsIgnoreCase(key, name); };
  // Two lines "a.pdf" and "b.pdf" become "a.pdf;b.pdf", the list that SetUpMessage takes apart
  // again at each ";".
  if (is("Attachment")) {
    if (!job_.Attachment.empty())
      job_.Attachment += ";";
    job_.Attachment += value;
  } else if (is("BccRecipient")) {
    job_.BccRecipient = value;
  } else if (is("CcDisplayName")) {
    job_.CcDisplayName = value;
  } else if (is("CcRecipient")) {
    job_.CcRecipient = value;
  } else if (is("From")) {
    job_.From = value;
  } else if (is("FromDisplayName")) {
    job_.FromDisplayName = value;
  } else if (is("MessageFile")) {
    step_ = "Converting message file - " + value;
    PrintToDebugFile(false, step_);
    std::string body;
    // Every line is put back with CR LF, the last one included, whatever line ending SplitLines
    // removed.
    for (const std::string& body_line : SplitLines(ReadWholeFile(value)))
      body += body_line + "\r\n";
    job_.MessageBody = ChangeLF(body);
  } else if (is_password) {
    job_.Password = Decrypt(value);
    PrintToDebugFile(false, "Decrypt Password to '" + Mask(job_.Password) + "'");
  } else if (is("Recipient")) {
    job_.Recipient = value;
  } else if (is("RecipientDisplayName")) {
    job_.RecipientDisplayName = value;
  } else if (is("ReplyToAddress")) {
    job_.ReplyToAddress = value;
  } else if (is("SMTPHost")) {
    job_.SMTPHost = value;
  } else if (is("SMTPPort")) {
    job_.SMTPPort = PortConversion(value);
  } else if (is("Subject")) {
    job_.Subject = value;
  } else if (is("Timeout")) {
    job_.Timeout = NumberConversion(value);
  } else if (is("UseAuthentication")) {
    job_.SMTPAuth = FlagConversion(value);
  } else if (is("UseHTML")) {
    job_.UseHTML = FlagConversion(value);
  } else if (is("UserName")) {
    job_.UserName = value;
  } else if (is("UseSSL")) {
    job_.UseSSL = FlagConversion(value);
  } else {
    // Any other key is taken as a property of the message itself. SetUpMessage runs later, so a
    // property it also sets, such as Subject, ends up with the value from job_.
    message_->SetProperty(key, value);
  }
}

// The command file is also the answer to whoever wrote it: after success it is gone, after a
// failure it holds the result line instead of the commands. Errors in doing so are reported here
// and not thrown on to ProcessCommandFile.
void Postvane::OutputResult() {
  try {
    Entry("OutputResult");
    PrintToDebugFile(false, "Result = " + job_.ResultText);
    if (!job_.ResultText.empty()) {
      // Replaces the command file in one step.
      ReplaceWithNewFile(command_file_, ResultLine(job_.ResultText) + "\r\n");
      return;
    }
    // A file that is already gone is the state wanted, so ENOENT is no error.
    if (::unlink(command_file_.c_str()) != 0 && errno != ENOENT)
      throw telquin::AppError(
          telquin::kPermissionDenied,
          "cannot delete the command file " + command_file_ + ": " + std::strerror(errno));
  } catch (const telquin::AppError& error) {
    ReportError("OutputResult", step_, error.number(), error.description());
  }
}

std::string Postvane::ChangeLF(const std::string& text) {
  Entry("ChangeLF");
  return InsertCrBeforeLf(text);
}

// With debugging on this runs twice for a job that passes the checks: once with the stored
// defaults and once after the command file, so the log shows what the file changed.
void Postvane::ReportVariables() {
  Entry("ReportVariables");
  const std::pair<const char*, std::string> lines[] = {
      {"Attachment          =", job_.Attachment},
      {"BccRecipient        =", job_.BccRecipient},
      {"CcDisplayName       =", job_.CcDisplayName},
      {"CcRecipient         =", job_.CcRecipient},
      {"From                =", job_.From},
      {"FromDisplayName     =", job_.FromDisplayName},
      {"Password            =", Mask(job_.Password)},
      {"Recipient           =", job_.Recipient},
      {"RecipientDisplayName=", job_.RecipientDisplayName},
      {"ReplyToAddress      =", job_.ReplyToAddress},
      {"SMTPAuth)           =", Flag(job_.SMTPAuth)},
      {"SMTPHost            =", job_.SMTPHost},
      {"SMTPPort            =", std::to_string(job_.SMTPPort)},
      {"Subject             =", job_.Subject},
      {"Timeout             =", std::to_string(job_.Timeout)},
      {"UseHTML             =", Flag(job_.UseHTML)},
      {"UserName            =", job_.UserName},
      {"UseSSL              =", Flag(job_.UseSSL)},
  };
  for (const auto& [label, value] : lines)
    PrintToDebugFile(false, label + value);
}

// Makes a fresh message and configuration for each job, so no property or field is left over from
// the last one. The transport is replaced only when a factory was given.
void Postvane::CreateMailObjects() {
  message_ = std::make_unique<smtp::Message>();
  configuration_ = std::make_unique<smtp::Configuration>();
  if (transport_factory_)
    message_->SetTransport(transport_factory_());
}

// Both pointers are null afterwards; CreateMailObjects must run again before anything sets a field
// or property.
void Postvane::ReleaseMailObjects() {
  message_.reset();
  configuration_.reset();
}

// Fills configuration_, which must exist, but does not call Update; that is left to the caller.
void Postvane::SetConnectionFields(const std::string& host, const std::string& port_text,
                                   std::optional<int32_t> port_number, bool use_ssl,
                                   bool authenticate, const std::string& user_name,
                                   const std::string& password, int16_t timeout) {
  auto field = [this](const char* name, smtp::FieldValue value) {
    configuration_->SetField(std::string(smtp::kConfigurationNamespace) + name, std::move(value));
  };
  field("sendusing", int32_t{2});
  field("smtpserver", host);
  // Without a number the port goes in as the text given, so it is not converted here.
  if (port_number) {
    field("smtpserverport", *port_number);
  } else {
    field("smtpserverport", port_text);
  }
  field("smtpusessl", use_ssl);
  field("smtpauthenticate", int32_t{authenticate ? 1 : 0});
  field("sendusername", user_name);
  field("sendpassword", password);
  field("smtpconnectiontimeout", timeout);
}

// Throws when the user name cannot be used or the command fails, so no mail is sent without the
// token. The caller must call Update afterwards.
void Postvane::UseTokenCommand(const std::string& command, int timeout_seconds,
                               const std::string& user_name) {
  step_ = "Getting the access token";
  // Refused before the command runs: a token asked for in vain is still a
  // secret handed out.
  if (std::string problem = smtp::BearerUserNameProblem(smtp::ToUtf8(user_name)); !problem.empty())
    throw telquin::AppError(telquin::kInvalidProcedureCall, problem);
  PrintToDebugFile(false, "Getting the access token from the token command");
  configuration_->SetBearerToken(RunTokenCommand(command, timeout_seconds));
  // Puts back the caller's step, so that a failure in the Update that follows is not blamed on the
  // token command.
  step_ = "Setting CDO Schema";
}

// Copies into the message what is the same for every recipient. "To" is left out because
// SendMessage sets it anew for each address.
void Postvane::SetUpMessage() {
  // Display names are quoted: a ";" or "," in a name must not make an address.
  message_->SetProperty("From", smtp::MailboxText(job_.FromDisplayName, job_.From));
  // A display name alone makes no mailbox, so CC is left unset without an address.
  if (!job_.CcRecipient.empty())
    message_->SetProperty("CC", smtp::MailboxText(job_.CcDisplayName, job_.CcRecipient));
  message_->SetProperty("BCC", job_.BccRecipient);
  message_->SetProperty("ReplyTo", job_.ReplyToAddress);
  message_->SetProperty("Subject", job_.Subject);
  message_->SetProperty(job_.UseHTML ? "HTMLBody" : "TextBody", job_.MessageBody);
  if (!job_.Attachment.empty()) {
    std::string rest = job_.Attachment;
    // For "a.pdf;b.pdf" the first pass adds "a.pdf" and keeps "b.pdf". The second finds no ";", so
    // substr with npos takes all that is left and the loop ends.
    for (;;) {
      size_t semicolon = rest.find(';');
      message_->AddAttachment(rest.substr(0, semicolon), "", "");
      if (semicolon == std::string::npos)
        break;
      rest = rest.substr(semicolon + 1);
    }
  }
  message_->SetConfiguration(*configuration_);
}

// Sends the message once per recipient, changing only "To" between sends. The first refusal ends
// the loop: recipients before it have their mail, those after it are not tried.
std::string Postvane::SendMessage() {
  std::string result;
  try {
    Entry("SendMessage");
    ui_.SetWaitCursor(true);
    // The added ";" gives the last piece an end too: "a;b" becomes "a;b;", yields "a" and "b", and
    // leaves nothing for the loop to find.
    std::string addresses = job_.Recipient + ";";
    std::string names = job_.RecipientDisplayName + ";";
    std::string name;
    bool sent_any = false;
    while (addresses.find(';') != std::string::npos) {
      step_ = "Building To info";
      size_t semicolon = addresses.find(';');
      std::string address = addresses.substr(0, semicolon);
      addresses = TrimBlanks(addresses.substr(semicolon + 1));
      // Names are taken in step with the addresses. When the names run out, the last one stays in
      // use: "Ann" with "a;b" sends both mails to "Ann".
      if (size_t name_end = names.find(';'); name_end != std::string::npos) {
        std::string piece = TrimBlanks(names.substr(0, name_end));
        if (!piece.empty()) {
          name = piece;
          names = TrimBlanks(names.substr(name_end + 1));
        }
      }
      // An empty piece ("a;" or ";") names nobody: sending it would only turn
      // a delivered mail into a reported failure.
      if (TrimBlanks(address).empty())
        continue;
      step_ = "Setting To property to " + name + " <" + address + "> ";
      message_->SetProperty("To", smtp::MailboxText(name, address) + " ");
      ui_.SetWaitCursor(true);
      try {
        message_->Send();
      } catch (const smtp::SendRefused& refused) {
        ui_.SetWaitCursor(false);
        return refused.what();
      }
      ui_.SetWaitCursor(false);
      sent_any = true;
    }
    // Reached with a recipient such as ";", which is not empty and so passes the check in
    // ProcessCommandFile, yet names nobody.
    if (!sent_any)
      result = "Error, no recipient";
  } catch (const telquin::AppError& error) {
    ui_.SetWaitCursor(false);
    ReportError("SendMessage", step_, error.number(), error.description());
    // Unattended, an empty result would read as "sent": the caller must see it.
    if (!setup_)
      result = error.description();
  } catch (const std::exception& error) {
    ui_.SetWaitCursor(false);
    ReportError("SendMessage", step_, telquin::kInvalidProcedureCall, error.what());
    // In setup mode the result stays empty after an error, and ReportError alone tells of it.
    if (!setup_)
      result = error.what();
  }
  return result;
}

}  // namespace postvane
