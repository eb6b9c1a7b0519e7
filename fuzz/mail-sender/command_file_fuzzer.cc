// Any bytes as a command file and as the message file it names, through the
// whole of command mode. Sends go to a transport that refuses, so nothing
// leaves the machine.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "postvane.h"
#include "smtp/message.h"

namespace {

class RefusingTransport : public postvane::smtp::Transport {
 public:
  void Deliver(const postvane::smtp::ConnectionSettings&, const std::string&,
               const std::vector<std::string>&, const std::string& mime) override {
    if (mime.empty())
      abort();
    throw postvane::smtp::SendRefused("550 refused by the fuzzer");
  }
};

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/postvane-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
      abort();
    setenv("XDG_CONFIG_HOME", made, 1);
    return std::string(made);
  }();
  return folder;
}

void Write(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // The first NUL (or the middle) divides command file from message file.
  const void* nul = std::memchr(bytes, 0, size);
  size_t split =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size / 2;
  std::string command_file = Folder() + "/job.ini";
  std::string message_file = Folder() + "/body.txt";
  std::string command(bytes, split);
  command += "\r\nMessageFile=" + message_file + "\r\n";
  Write(command_file, command.data(), command.size());
  size_t rest = size - split;
  Write(message_file, bytes + split, rest);

  postvane::ConsoleUi ui;
  postvane::Postvane app(postvane::SettingsStore(Folder() + "/Postvane.ini"), ui);
  app.UsePlainControls();
  app.SetTransportFactory([] { return std::make_shared<RefusingTransport>(); });
  if (app.Load(command_file) && app.command_mode())
    app.RunCommandMode();
  unlink(command_file.c_str());
  return 0;
}
