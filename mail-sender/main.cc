// Postvane: one mail per process. The mode is decided before any window
// system is touched, so command mode runs on machines without a display and
// never loads the GUI toolkit; the setup window lives in a library loaded
// only for setup mode (and for the usage box when a display is there).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "postvane.h"

namespace {

using WindowMain = int (*)(int, char**, const char*);

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      return true;
  return false;
}

std::string ExecutableFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return ".";
  std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

#ifndef POSTVANE_PRIVATE_LIBDIR
#define POSTVANE_PRIVATE_LIBDIR ""
#endif

// Beside the program in a build folder; in the private folder once installed.
void* LoadWindowLibrary(std::string& error) {
  std::string path = ExecutableFolder() + "/libPostvaneWindow.so";
  if (access(path.c_str(), F_OK) != 0 && *POSTVANE_PRIVATE_LIBDIR != '\0')
    path = std::string(POSTVANE_PRIVATE_LIBDIR) + "/libPostvaneWindow.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    error = dlerror();
  return library;
}

std::string CommandLineText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      text += ' ';
    text += argv[i];
  }
  return text;
}

std::string PlainUsage() {
  std::string text;
  for (char c : postvane::UsageText())
    if (c != '\r')
      text += c;
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string command_line = CommandLineText(argc, argv);
  postvane::StartOptions options = postvane::ParseCommandLine(command_line);

  if (command_line == "--help" || (options.usage && !DisplayAvailable())) {
    std::cout << PlainUsage();
    return 0;
  }
  // "/d=?" with a command file needs the window library only for its dialog.
  bool ask_in_window =
      options.ask_debug_file && !options.command_file.empty() && DisplayAvailable();
  if (options.usage || options.command_file.empty() || ask_in_window) {
    if (!options.usage && !DisplayAvailable()) {
      std::cerr << "Postvane: the setup window needs a display (DISPLAY, WAYLAND_DISPLAY or "
                   "QT_QPA_PLATFORM is not set); to send a mail give a command file: "
                   "Postvane CommandFile\n";
      return 2;
    }
    std::string error;
    void* library = LoadWindowLibrary(error);
    if (library == nullptr && ask_in_window) {
      // Without the window the dialog counts as cancelled.
    } else if (library == nullptr) {
      if (options.usage) {
        std::cout << PlainUsage();
        return 0;
      }
      std::cerr << "Postvane: the setup window is not available in this build (" << error << ")\n";
      return 2;
    }
    if (library != nullptr) {
      const char* symbol = options.usage ? "PostvaneShowUsage" : "PostvaneWindowMain";
      auto entry = reinterpret_cast<WindowMain>(dlsym(library, symbol));
      if (entry == nullptr) {
        std::cerr << "Postvane: the setup window library lacks " << symbol << "\n";
        return 2;
      }
      return entry(argc, argv, command_line.c_str());
    }
  }

  postvane::ConsoleUi ui;
  postvane::Postvane app(postvane::SettingsStore::ForCurrentUser(), ui);
  app.UsePlainControls();
  if (app.Load(command_line) && app.command_mode())
    app.RunCommandMode();
  return 0;
}
