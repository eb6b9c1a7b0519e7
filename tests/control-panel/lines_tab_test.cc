// The Lines tab: SIP accounts added, listed and removed through the form,
// the password never shown nor stored in the clear, and "Register Now"
// against a registrar on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <atomic>
#include <sstream>
#include <thread>

#include "fax_control.h"
#include "panel_support.h"
#include "test_env.h"

namespace telquin {
namespace {

// Answers every REGISTER with 403, echoing the headers a response carries.
class RefusingRegistrar {
 public:
  RefusingRegistrar() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RefusingRegistrar() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0)
        continue;
      char buffer[4096];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t got =
          recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0 || std::string(buffer, 8) != "REGISTER")
        continue;
      ++requests_;
      std::istringstream request(std::string(buffer, got));
      std::string line, reply = "SIP/2.0 403 Forbidden\r\n";
      while (std::getline(request, line)) {
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
          if (line.rfind(name, 0) == 0)
            reply += line + (std::string(name) == "To:" ? ";tag=refuser" : "") + "\r\n";
        }
      }
      reply += "Content-Length: 0\r\n\r\n";
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(LinesTab, AddsListsRegistersAndRemovesASipAccountWithoutShowingItsPassword) {
  test::IsolatedEnv env;
  RefusingRegistrar registrar;
  test::Panel panel(test::QuietOptions());
  panel.Find<QTabWidget>("sstMain")->setCurrentIndex(7);
  auto* list = panel.Find<QTableWidget>("lstAccounts");
  auto* outcome = panel.Find<QLabel>("lblRegistration");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->rowCount(), 0);

  // Without a user nothing is saved, and the reason is shown.
  panel.Find<QLineEdit>("txtHost")->setText("127.0.0.1");
  panel.Find<QPushButton>("cmdSaveAccount")->click();
  EXPECT_TRUE(outcome->text().startsWith("Nothing was saved:")) << outcome->text().toStdString();

  panel.Find<QSpinBox>("txtPort")->setValue(registrar.port());
  panel.Find<QLineEdit>("txtUser")->setText("fax");
  panel.Find<QLineEdit>("txtPassword")->setText("n0t-shown");
  panel.Find<QSpinBox>("txtChannels")->setValue(2);
  panel.Find<QCheckBox>("chkRegister")->setChecked(true);
  panel.Find<QLineEdit>("txtOptions")->setText("local=127.0.0.1:0");
  panel.Find<QPushButton>("cmdSaveAccount")->click();
  ASSERT_EQ(list->rowCount(), 1) << outcome->text().toStdString();
  EXPECT_EQ(list->item(0, 0)->text(), "127.0.0.1");
  EXPECT_EQ(list->item(0, 1)->text(), QString::number(registrar.port()));
  EXPECT_EQ(list->item(0, 2)->text(), "fax");
  EXPECT_EQ(list->item(0, 3)->text(), "udp");
  EXPECT_EQ(list->item(0, 4)->text(), "2");
  EXPECT_EQ(list->item(0, 5)->text(), "yes");
  EXPECT_EQ(list->item(0, 6)->text(), "***");
  EXPECT_TRUE(panel.Find<QLineEdit>("txtPassword")->text().isEmpty());
  EXPECT_EQ(test::ReadFile(env / "fax.db").find("n0t-shown"), std::string::npos);
  ASSERT_EQ(ListSipAccounts().size(), 1u);
  EXPECT_TRUE(ListSipAccounts()[0].has_password);

  // Nothing selected: Register Now and Remove say so.
  panel.Find<QPushButton>("cmdRegisterNow")->click();
  EXPECT_EQ(outcome->text(), "Select an account to register");
  list->selectRow(0);
  panel.Find<QPushButton>("cmdRegisterNow")->click();
  EXPECT_EQ(outcome->text(), "Registration failed: 403 Forbidden");
  EXPECT_GE(registrar.requests(), 1);

  panel.Find<QPushButton>("cmdRemoveAccount")->click();
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_TRUE(ListSipAccounts().empty());
}

}  // namespace
}  // namespace telquin
