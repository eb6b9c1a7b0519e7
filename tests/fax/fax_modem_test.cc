// Finding fax modems on serial ports: modems emulated on pseudo-terminals.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_error.h"
#include "fax_control.h"
#include "modem.h"
#include "test_env.h"

namespace telquin {
namespace {

// A pseudo-terminal whose master side plays a modem.
class FakeModem {
 public:
  // `fclass_reply`: the answer to AT+FCLASS=?; empty: answers nothing at all.
  explicit FakeModem(std::string fclass_reply) : reply_(std::move(fclass_reply)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    path_ = ptsname(master_);
    // Keep the slave open so the master never sees a hang-up between probes.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeModem() {
    stop_ = true;
    thread_.join();
    close(slave_);
    close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    std::string line;
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0 || !(ready.revents & POLLIN))
        continue;
      char buffer[128];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0)
        continue;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') {
          line += buffer[i];
          continue;
        }
        std::string answer;
        if (reply_.empty()) {
          answer.clear();  // a silent port
        } else if (line == "AT") {
          answer = "AT\r\r\nOK\r\n";  // with echo, as modems start
        } else if (line == "AT+FCLASS=?") {
          answer = "\r\n" + reply_ + "\r\n\r\nOK\r\n";
        } else {
          answer = "\r\nERROR\r\n";
        }
        if (!answer.empty() && write(master_, answer.data(), answer.size()) < 0)
          return;
        line.clear();
      }
    }
  }

  std::string reply_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FaxModems : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(env_ / "lock");
    setenv("TELQUIN_LOCK_DIR", (env_ / "lock").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TELQUIN_LOCK_DIR");
    unsetenv("TELQUIN_FAX_PORTS");
  }
  // Runs a detection and waits for ConfigurationDone.
  void Detect(FaxControl& control) {
    int done = 0;
    control.OnConfigurationDone([&] { ++done; });
    control.AutoDetect();
    for (int waited = 0; done == 0 && waited < 300; ++waited) {
      pollfd ready{control.EventDescriptor(), POLLIN, 0};
      if (poll(&ready, 1, 100) == 1)
        control.ProcessEvents();
    }
    ASSERT_EQ(done, 1) << "no ConfigurationDone";
  }
  std::vector<std::string> DeviceNames(FaxControl& control) {
    std::vector<std::string> names;
    for (int16_t i = 0; i < control.DeviceCount(); ++i)
      names.push_back(control.Devices(i));
    return names;
  }

  test::IsolatedEnv env_;
};

TEST_F(FaxModems, DetectionKeepsOnlyPortsThatAnswerWithAFaxClass) {
  FakeModem fax_modem("0,1,1.0");
  FakeModem silent("");
  FakeModem data_only("0");
  FakeModem class2("(0,2)");
  std::string ports = fax_modem.path() + ":" + silent.path() + ":" + data_only.path() + ":" +
                      class2.path() + ":" + (env_ / "no-such-port");
  setenv("TELQUIN_FAX_PORTS", ports.c_str(), 1);
  AddSoftwareLine();
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  Detect(*display);
  std::vector<std::string> names = DeviceNames(*display);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  // Modems first: device 0 is the first device that sends.
  EXPECT_EQ(names[0], fax_modem.path() + " (fax class 0,1,1.0)");
  EXPECT_EQ(names[1], class2.path() + " (fax class 0,2)");
  EXPECT_EQ(names[2], "Software line");
  // No lock file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(env_ / "lock"));

  // What the panel does before each detection: the software line stays.
  for (int16_t port = 0; port <= 9; ++port)
    display->RemoveDevice(port);
  EXPECT_EQ(DeviceNames(*display), std::vector<std::string>{"Software line"});
  // Found again, the modem gets its port number back.
  Detect(*display);
  EXPECT_EQ(display->DeviceCount(), 3);
  display->RemoveDevice(1);
  EXPECT_EQ(DeviceNames(*display),
            (std::vector<std::string>{fax_modem.path() + " (fax class 0,1,1.0)", "Software line"}));
  // The init string is kept with the device.
  display->SetDeviceInit(0, "ATZ");
  EXPECT_EQ(CreateFaxControl(FaxControlRole::kCheck)->DeviceInit(0), "ATZ");
  EXPECT_EQ(CreateFaxControl(FaxControlRole::kCheck)->DeviceInit(1), "");
}

TEST_F(FaxModems, APortLockedByALiveProgramIsLeftAloneAndAStaleLockIsTakenOver) {
  FakeModem busy("0,1");
  FakeModem stale("0,1");
  setenv("TELQUIN_FAX_PORTS", (busy.path() + ":" + stale.path()).c_str(), 1);
  // Our parent is alive; PID 2^22+1 is above Linux's limit, so dead.
  test::WriteFile(fax::UucpLockPath(busy.path()), std::to_string(getppid()) + "\n");
  test::WriteFile(fax::UucpLockPath(stale.path()), "   4194305\n");
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  Detect(*display);
  ASSERT_EQ(display->DeviceCount(), 1);
  EXPECT_EQ(display->Devices(0).rfind(stale.path(), 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(fax::UucpLockPath(busy.path())));
  EXPECT_FALSE(std::filesystem::exists(fax::UucpLockPath(stale.path())));
}

TEST_F(FaxModems, AModemInUseStaysListedThroughThePanelsRemoveAndDetect) {
  FakeModem modem("0,1");
  setenv("TELQUIN_FAX_PORTS", modem.path().c_str(), 1);
  auto display = CreateFaxControl(FaxControlRole::kDisplay);
  Detect(*display);
  ASSERT_EQ(display->DeviceCount(), 1);
  // A fax call holds the port while the panel looks for modems again.
  test::WriteFile(fax::UucpLockPath(modem.path()), std::to_string(getppid()) + "\n");
  for (int16_t port = 0; port <= 9; ++port)
    display->RemoveDevice(port);
  Detect(*display);
  EXPECT_EQ(DeviceNames(*display), std::vector<std::string>{modem.path() + " (fax class 0,1)"});
}

TEST_F(FaxModems, UucpLockHoldsThePortUntilReleased) {
  std::string port = "/dev/ttyS77";
  {
    std::optional<fax::UucpLock> lock = fax::UucpLock::Acquire(port);
    ASSERT_TRUE(lock);
    EXPECT_EQ(
        test::ReadFile(fax::UucpLockPath(port)),
        std::string(10 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid()) + "\n");
    EXPECT_FALSE(fax::UucpLock::Acquire(port));
  }
  EXPECT_FALSE(std::filesystem::exists(fax::UucpLockPath(port)));
  setenv("TELQUIN_LOCK_DIR", (env_ / "missing-folder").c_str(), 1);
  EXPECT_THROW(fax::UucpLock::Acquire(port), AppError);
}

}  // namespace
}  // namespace telquin
