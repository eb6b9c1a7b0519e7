/*
 * Gives the panel tests surroundings they control: a QApplication that gtest sets up before the
 * first test, desktop requests answered from plain fields, and helpers that read stores or run the
 * server. A DesktopDouble installs its handlers when built and puts the previous ones back when
 * destroyed, so it has to be alive whenever the panel asks for something. The pid from StartServer
 * goes to StopServer. LogEntries and WriteVersionedFile work on raw bytes, one decoding records
 * and the other laying out an ELF image by hand.
 */
#include "panel_support.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "message_log.h"
#include "registry_store.h"

extern char** environ;

namespace telquin::test {
namespace {

// One QApplication for the whole run, made before the first test.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The tests drive real widgets without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for its whole life, so these are static
    // rather than locals of SetUp.
    static int argc = 1;
    static char name[] = "control_panel_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Registration happens during static initialization, ahead of the test run; gtest owns the object
// and deletes it.
[[maybe_unused]] ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// The handlers capture this and read the answer fields at each request, so a test can change an
// answer between two clicks. The object must stay at one address while they are installed.
DesktopDouble::DesktopDouble() {
  old_messages_ = SetMessageHandler([this](QWidget*, const MessageRequest& request) {
    messages.push_back(request);
    return answer;
  });
  old_fonts_ = SetFontPicker([this](QWidget*, const QString& face) {
    font_asked = face;
    return font_answer;
  });
  old_folders_ = SetFolderPicker([this](QWidget*, const QString& start, const QString& title) {
    ++folder_calls;
    folder_start = start;
    folder_title = title;
    return folder_answer;
  });
  old_files_ = SetFilePicker([this](QWidget*, const QString& start, const QString& title) {
    file_start = start;
    file_title = title;
    return file_answer;
  });
  old_urls_ = SetUrlOpener([this](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
}

// Doubles that overlap must be destroyed in reverse order, or the handler of a dead one is put
// back.
DesktopDouble::~DesktopDouble() {
  SetMessageHandler(old_messages_);
  SetFontPicker(old_fonts_);
  SetFolderPicker(old_folders_);
  SetFilePicker(old_files_);
  SetUrlOpener(old_urls_);
}

std::map<std::string, std::string> StoredSettings() {
  std::map<std::string, std::string> values;
  std::string error;
  auto tree = RegListTree(RegRoot::kLocalMachine, "", &error);
  if (!tree)
    return values;
  // Text ends at the first NUL; without one, find gives npos and substr keeps the whole data.
  for (const RegKeyListing& key : *tree)
    for (const RegRawValue& value : key.values)
      values[key.path + "\\" + value.name] = value.data.substr(0, value.data.find('\0'));
  return values;
}

PanelOptions QuietOptions() {
  PanelOptions options;
  options.timer_interval_ms = 24 * 3600 * 1000;
  options.use_system_folders = false;
  return options;
}

Panel::Panel(PanelOptions options) : window(std::make_unique<MainWindow>(std::move(options))) {}

Panel::~Panel() {
  // Closing stores the fields; the tests that care close on purpose.
  window->hide();
}

bool ServerBuilt() {
  return std::filesystem::exists(BinDir() + "/TelquinSrv");
}

pid_t StartServer(const std::vector<std::string>& args,
                  const std::vector<std::string>& environment) {
  std::vector<std::string> argv_strings = {BinDir() + "/TelquinSrv"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers aim into the strings, so argv_strings must be complete first: growing it later
  // could move them. The same holds for env_strings and envp.
  for (auto& arg : argv_strings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
  int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(error, 0) << "cannot start " << argv[0] << ": " << std::strerror(error);
  return pid;
}

void StopServer(pid_t pid) {
  // kill takes 0 as the caller's process group and -1 as every process it may signal, so such
  // values must not reach it.
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  WaitExit(pid);
}

void LinkServerIntoProgramFolder(const std::string& program_folder) {
  // Throws when the link already exists, so call it once per folder.
  std::filesystem::create_symlink(BinDir() + "/TelquinSrv", program_folder + "/TelquinSrv");
}

std::vector<std::string> LogEntries(const std::string& path) {
  std::string bytes = ReadFile(path);
  auto record = [&](int n) {
    // Records count from 1: record 1 starts at byte 0, record 3 at 2 * kRecordSize.
    size_t offset = static_cast<size_t>(n - 1) * kRecordSize;
    // Past the end: an empty view that still points into the buffer.
    return DecodeRecord(
        std::string_view(bytes).substr(std::min(offset, bytes.size()), kRecordSize));
  };
  std::vector<std::string> entries;
  for (int16_t n : RingOrder(record(1)))
    entries.push_back(TrimmedText(record(n)));
  return entries;
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so one that comes true during the last wait still
  // counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    QTest::qWait(20);
  }
  return true;
}

void WriteVersionedFile(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The explicit length keeps the NUL after the tag. One pair "A", "1" makes 6 + 2 + 2 bytes, and
  // the closing NUL, an empty name, brings the record to 11.
  std::string record("TQVR1\0", 6);
  for (const auto& [name, value] : pairs) {
    record += name;
    record.push_back('\0');
    record += value;
    record.push_back('\0');
  }
  record.push_back('\0');
  const std::string names = std::string("\0.shstrtab\0.telquin.version\0", 28);

  // Header, then the names, the record, and the three section headers.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_shstrndx = 1;
  // With that 11-byte record the names start at 64, the record at 64 + 28 = 92 and the section
  // headers at 103.
  const size_t names_offset = sizeof header;
  const size_t record_offset = names_offset + names.size();
  header.e_shoff = record_offset + record.size();

  // ELF reserves section 0, which stays zero. Each sh_name is an offset into names: ".shstrtab"
  // begins at 1 and ".telquin.version" at 1 + 9 + 1 = 11.
  Elf64_Shdr sections[3]{};
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_STRTAB;
  sections[1].sh_offset = names_offset;
  sections[1].sh_size = names.size();
  sections[2].sh_name = 11;
  sections[2].sh_type = SHT_PROGBITS;
  sections[2].sh_offset = record_offset;
  sections[2].sh_size = record.size();

  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file += names + record;
  file.append(reinterpret_cast<const char*>(sections), sizeof sections);
  WriteFile(path, file);
}

}  // namespace telquin::test
