/*
 * Starts the test mail servers and the program under test as child processes, and turns the files
 * they leave behind into structs. An SmtpServer builds a Python script's command line from its
 * options, waits for a ready file that holds the port, and on destruction closes the script's
 * standard input and waits for it to end. Received mails are files in one directory, read afresh
 * at each call, so a test can look while the server runs. RunPostvane uses the same Spawn but
 * waits for its child at once. ParseMail takes raw mail apart with GMime, apart from the Python
 * reading stored beside each mail.
 */
#include "mail_fixture.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "scramble.h"
#include "test_env.h"

extern char** environ;

namespace postvane::test {

namespace fs = std::filesystem;

namespace {

// Compiled in: CTest hands the tests only the first of their environment
// variables.
std::string ServerScript() {
  return POSTVANE_SMTP_SERVER_SCRIPT;
}
std::string ProviderScript() {
  return POSTVANE_OAUTH_PROVIDER_SCRIPT;
}

// A negative descriptor leaves the child with this process's own stream. The caller owns the
// returned pid and must reap it with waitpid. argv[0] must be a path, since posix_spawn does not
// search PATH.
int Spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int stderr_fd,
          const std::vector<std::string>& unset) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps 0, 1 and 2 while the
  // O_CLOEXEC originals close when the program starts.
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Whole names are compared: unsetting DISPLAY drops "DISPLAY=:0" but leaves WAYLAND_DISPLAY
    // alone.
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : unset)
      drop = drop || name == u;
    if (!drop)
      env.push_back(entry);
  }
  // These arrays point into the strings of argv and env, so neither vector may change until
  // posix_spawn has returned. Each array has to end in a null pointer.
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::string Base64Decode(const std::string& text) {
  gsize length = 0;
  // The length comes from the decoder, not from a terminator, so zero bytes inside a payload
  // survive. GLib allocated the buffer, hence g_free after the copy.
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return out;
}

// Each line is a record letter and tab-separated base64 fields, so tabs and line ends inside a
// value cannot upset the split. "H", "c3ViamVjdA==" and "SGk=" become the header subject with the
// value Hi. A line with another letter or field count is skipped.
PythonView ReadPythonView(const std::string& text) {
  PythonView view;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // On a last line without a line end, end is npos; the count is then huge and substr stops at
    // the end of the text.
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
      size_t tab = line.find('\t', at);
      // Even an empty line yields one empty field, so fields[0] below always exists.
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos)
        break;
      at = tab + 1;
    }
    for (size_t i = 1; i < fields.size(); ++i)
      fields[i] = Base64Decode(fields[i]);
    if (fields[0] == "H" && fields.size() == 3)
      view.headers.emplace_back(fields[1], fields[2]);
    if (fields[0] == "A" && fields.size() == 4)
      view.mailboxes.push_back({fields[1], fields[2], fields[3]});
    if (fields[0] == "P" && fields.size() == 5)
      view.parts.push_back({fields[1], fields[2], fields[3], fields[4]});
    if (fields[0] == "X" && fields.size() == 2)
      view.defects.push_back(fields[1]);
  }
  return view;
}

}  // namespace

// The address goes into subjectAltName, where a verifying client looks for it, and -nodes leaves
// the key readable without a passphrase. Both arguments become part of a shell command, so dir
// must hold no single quote and ip must be a bare address.
Certificate MakeCertificate(const std::string& dir, const std::string& ip) {
  Certificate c{dir + "/cert.pem", dir + "/key.pem"};
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
      c.key + "' -out '" + c.cert +
      "' -days 2 -subj /CN=postvane-test -addext subjectAltName=IP:" + ip + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl failed: " + command);
  return c;
}

SmtpServer::SmtpServer(const std::string& dir, ServerOptions options)
    : maildir_(dir + "/received"), options_(std::move(options)) {
  fs::create_directories(maildir_);
  std::string ready = dir + "/server.ready";
  // A ready file left by an earlier server in the same directory would end the wait below at once,
  // with the old port.
  fs::remove(ready);
  std::vector<std::string> argv = {"/usr/bin/python3", ServerScript(), "--ready", ready,
                                   "--maildir",        maildir_,       "--tls",   options_.tls,
                                   "--host",           options_.host};
  // The provider script gets a command line of its own, so tls, host, port, auth, refuse, silent,
  // stall_data, high_port and certificate have no effect in this mode.
  if (options_.provider) {
    // The last colon splits, so "a:b:tok" is user "a:b" with token "tok". The text must contain a
    // colon: without one, both parts would be the whole text.
    size_t colon = options_.oauth.rfind(':');
    argv = {"/usr/bin/python3", ProviderScript(),
            "--ready",          ready,
            "--maildir",        maildir_,
            "--user",           options_.oauth.substr(0, colon),
            "--token",          options_.oauth.substr(colon + 1)};
    for (const std::string& m : options_.oauth_mechanisms)
      argv.insert(argv.end(), {"--mechanism", m});
    if (options_.stall_auth)
      argv.push_back("--stall-auth");
  } else {
    if (options_.port != 0)
      argv.insert(argv.end(), {"--port", std::to_string(options_.port)});
    if (!options_.auth.empty())
      argv.insert(argv.end(), {"--auth", options_.auth});
    for (const std::string& r : options_.refuse)
      argv.insert(argv.end(), {"--refuse", r});
    if (options_.silent)
      argv.push_back("--silent");
    if (options_.stall_data)
      argv.push_back("--stall-data");
    if (options_.high_port)
      argv.push_back("--high-port");
    if (!options_.oauth.empty())
      argv.insert(argv.end(), {"--oauth", options_.oauth});
    for (const std::string& m : options_.oauth_mechanisms)
      argv.insert(argv.end(), {"--oauth-mechanism", m});
    if (options_.tls != "none")
      argv.insert(argv.end(),
                  {"--cert", options_.certificate.cert, "--key", options_.certificate.key});
  }
  int pipe_fds[2];
  // Close-on-exec matters for the write end: a child started later would otherwise inherit a copy,
  // and closing ours in the destructor would not give the server its end of file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int log = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, pipe_fds[0], log, log, {});
  close(pipe_fds[0]);
  close(log);
  stdin_fd_ = pipe_fds[1];
  // Waits about ten seconds, 200 rounds of 50 ms. When they run out, port_ stays 0, so started()
  // is false, and the destructor still stops the child.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(ready)) {
      port_ = std::stoi(telquin::test::ReadFile(ready));
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be reused, so the destructor must not wait
      // for it or kill it.
      pid_ = -1;
      std::fprintf(stderr, "SMTP server did not start:\n%s\n",
                   telquin::test::ReadFile(dir + "/server.log").c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Closing the pipe comes first, as the server's sign to finish. It then has about five seconds,
// 100 rounds of 50 ms, before SIGKILL.
SmtpServer::~SmtpServer() {
  if (stdin_fd_ >= 0)
    close(stdin_fd_);
  if (pid_ > 0) {
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Zero means still running. If the loop has already reaped the child, this call returns -1 and
    // the kill is skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

std::string SmtpServer::Transcript() const {
  std::string path = maildir_ + "/transcript.log";
  // No file yet means nothing was recorded, which reads as an empty transcript and not as an
  // error.
  return fs::exists(path) ? telquin::test::ReadFile(path) : "";
}

std::string SmtpServer::SignIns() const {
  std::string path = maildir_ + "/auth.log";
  return fs::exists(path) ? telquin::test::ReadFile(path) : "";
}

// Names are compared exactly and held in lower case, so ask for "subject". The first of several
// equal headers wins, and a missing one looks the same as an empty one.
std::string PythonView::Header(const std::string& name) const {
  for (const auto& [held, value] : headers)
    if (held == name)
      return value;
  return "";
}

std::vector<std::pair<std::string, std::string>> PythonView::Mailboxes(
    const std::string& header) const {
  std::vector<std::pair<std::string, std::string>> result;
  for (const Mailbox& mailbox : mailboxes)
    if (mailbox.header == header)
      result.emplace_back(mailbox.display_name, mailbox.address);
  return result;
}

// A mail counts once its .env file exists; the .eml and .parsed files of the same stem are then
// read too.
std::vector<ReceivedMail> SmtpServer::Mails() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(maildir_))
    if (entry.path().extension() == ".env")
      names.push_back(entry.path().stem().string());
  // Directory order is unspecified. Sorting the names as text gives tests a stable order.
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMail> mails;
  for (const std::string& name : names) {
    ReceivedMail mail;
    std::string env = telquin::test::ReadFile(maildir_ + "/" + name + ".env");
    size_t start = 0;
    while (start < env.size()) {
      size_t end = env.find('\n', start);
      std::string line = env.substr(start, end - start);
      // rfind with position 0 tests for a prefix only. Both prefixes are five characters long, so
      // "RCPT a@x" yields "a@x".
      if (line.rfind("FROM ", 0) == 0)
        mail.mail_from = line.substr(5);
      if (line.rfind("RCPT ", 0) == 0)
        mail.rcpt_to.push_back(line.substr(5));
      start = end == std::string::npos ? env.size() : end + 1;
    }
    mail.raw = telquin::test::ReadFile(maildir_ + "/" + name + ".eml");
    mail.python = ReadPythonView(telquin::test::ReadFile(maildir_ + "/" + name + ".parsed"));
    mails.push_back(std::move(mail));
  }
  return mails;
}

RunResult RunPostvane(const std::vector<std::string>& args, const std::vector<std::string>& unset,
                      const std::vector<std::string>& prefix, const std::string& program) {
  telquin::test::TempDir io;
  std::string out = io / "out", err = io / "err";
  // Output goes to files, not pipes: a child that filled a pipe would block forever while this
  // process sits in waitpid.
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // With a prefix, its first word becomes argv[0] for Spawn and so must be a full path.
  std::vector<std::string> argv = prefix;
  argv.push_back(program.empty() ? telquin::test::BinDir() + "/Postvane" : program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto begin = std::chrono::steady_clock::now();
  int pid = Spawn(argv, null_fd, out_fd, err_fd, unset);
  close(out_fd);
  close(err_fd);
  close(null_fd);
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = telquin::test::ReadFile(out);
  result.err = telquin::test::ReadFile(err);
  return result;
}

namespace {

void CollectParts(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  auto* parsed = static_cast<ParsedMail*>(data);
  // Containers and embedded messages are not GMimePart objects, so only leaf parts are collected.
  if (!GMIME_IS_PART(part))
    return;
  MailPart out;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  gchar* mime_type = g_mime_content_type_get_mime_type(type);
  out.content_type = mime_type;
  g_free(mime_type);
  if (const char* charset = g_mime_content_type_get_parameter(type, "charset"))
    out.charset = charset;
  if (const char* name = g_mime_part_get_filename(GMIME_PART(part)))
    out.file_name = name;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* stream = g_mime_stream_mem_new();
  // Writing the wrapper to a stream undoes the transfer encoding, so base64 or quoted-printable
  // content arrives as its original bytes.
  g_mime_data_wrapper_write_to_stream(content, stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  // The byte array belongs to the stream, so it is copied before the stream is released.
  out.decoded.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(stream);
  parsed->parts.push_back(std::move(out));
}

}  // namespace

ParsedMail ParseMail(const std::string& raw) {
  // The static's initialiser runs once per process, so GMime is set up on the first call only.
  static bool initialised = (g_mime_init(), true);
  (void)initialised;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  ParsedMail parsed;
  // Input that yields no message gives an empty ParsedMail, not an exception.
  if (message != nullptr) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      std::string name = g_mime_header_get_name(header);
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const char* value = g_mime_header_get_value(header);
      gchar* decoded = g_mime_utils_header_decode_text(nullptr, value != nullptr ? value : "");
      // A repeated header keeps its last value here, while PythonView::Header returns the first.
      parsed.headers[name] = decoded;
      g_free(decoded);
    }
    GMimeObject* body = g_mime_message_get_mime_part(message);
    // The foreach walks the parts inside a multipart. A mail with a single part has no container,
    // so its body is handed to the same callback directly.
    if (GMIME_IS_MULTIPART(body)) {
      g_mime_multipart_foreach(GMIME_MULTIPART(body), CollectParts, &parsed);
    } else if (body != nullptr) {
      CollectParts(nullptr, body, &parsed);
    }
    // The header list and body belong to the message, so it is released only after both have been
    // read.
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return parsed;
}

std::string Scramble(const std::string& password) {
  return postvane::Encrypt(password, "", postvane::kDefaultScramblingKey);
}

}  // namespace postvane::test
