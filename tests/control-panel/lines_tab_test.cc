// The Lines tab: SIP accounts added, listed and removed through the form,
// the password never shown nor stored in the clear, TLS and the advanced
// settings, and "Register Now" off the window's thread against a registrar
// on 127.0.0.1 that refuses or never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "fax_control.h"
#include "lines_tab.h"
#include "panel_support.h"
#include "test_env.h"

namespace telquin {
namespace {

// Answers every REGISTER with 403, echoing the headers a response carries,
// or (silent) reads them and never answers.
class RefusingRegistrar {
 public:
  explicit RefusingRegistrar(bool silent = false) : silent_(silent) {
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
      if (silent_)
        continue;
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

  const bool silent_;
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
  panel.Find<QLineEdit>("txtLocal")->setText("127.0.0.1:0");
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
  ASSERT_TRUE(test::WaitUntil([&] { return !outcome->text().startsWith("Registering"); }));
  EXPECT_EQ(outcome->text(), "Registration failed: 403 Forbidden");
  EXPECT_EQ(outcome->accessibleName(), outcome->text()) << "a reader reads the outcome";
  EXPECT_TRUE(panel.Find<QPushButton>("cmdRegisterNow")->isEnabled());
  EXPECT_GE(registrar.requests(), 1);

  panel.Find<QPushButton>("cmdRemoveAccount")->click();
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_TRUE(ListSipAccounts().empty());
}

// The form of an account in the tab, for the tests below.
struct LinesForm {
  explicit LinesForm(test::Panel& panel) : panel(panel) {
    panel.Find<QTabWidget>("sstMain")->setCurrentIndex(7);
  }
  template <typename T>
  T* Find(const char* name) {
    T* widget = panel.Find<T>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  void Text(const char* name, const QString& text) { Find<QLineEdit>(name)->setText(text); }
  QString Save() {
    Find<QPushButton>("cmdSaveAccount")->click();
    return Find<QLabel>("lblRegistration")->text();
  }
  std::string StoredSpec() {
    auto accounts = ListSipAccounts();
    return accounts.size() == 1 ? accounts[0].spec : "";
  }
  test::Panel& panel;
};

TEST(LinesTab, ATlsAccountNamesTheFileThatIsMissingAndKeepsOnlyItsPaths) {
  test::IsolatedEnv env;
  test::DesktopDouble desktop;
  test::Panel panel(test::QuietOptions());
  LinesForm form(panel);
  form.Text("txtHost", "sip.example.net");
  form.Text("txtUser", "fax");
  form.Find<QComboBox>("cboTransport")->setCurrentText("tls");
  EXPECT_EQ(form.Find<QSpinBox>("txtPort")->value(), 5061) << "the TLS port goes with tls";
  EXPECT_TRUE(form.Find<QWidget>("fraTls")->isEnabled());
  EXPECT_TRUE(form.Save().contains("needs our certificate")) << form.StoredSpec();

  const std::string certificate = env / "our.pem", key = env / "our.key";
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nnot-to-be-read\n";
  test::WriteFile(certificate, "-----BEGIN CERTIFICATE-----\n");
  test::WriteFile(key, secret);
  const struct {
    const char* field;
    QString path;
    QString expected;
  } refused[] = {
      {"txtCertificate", "our.pem",
       "Our certificate \"our.pem\": a full path (beginning with /) is needed"},
      {"txtCertificate", QString::fromStdString(env / "missing.pem"),
       "Our certificate \"" + QString::fromStdString(env / "missing.pem") +
           "\": No such file or directory"},
      {"txtKey", QString::fromStdString(env.dir().path()),
       "Private key \"" + QString::fromStdString(env.dir().path()) + "\": not a file"},
      {"txtCa", "/nonexistent/ca.pem",
       "Trusted CAs \"/nonexistent/ca.pem\": No such file or directory"},
  };
  for (const auto& bad : refused) {
    form.Text("txtCertificate", QString::fromStdString(certificate));
    form.Text("txtKey", QString::fromStdString(key));
    form.Text("txtCa", "");
    form.Text(bad.field, bad.path);
    EXPECT_EQ(form.Save(), "Nothing was saved: " + bad.expected);
    EXPECT_TRUE(ListSipAccounts().empty());
  }

  // The pickers fill the fields; a cancelled one leaves them.
  form.Text("txtCertificate", "");
  desktop.file_answer = QString::fromStdString(certificate);
  form.Find<QPushButton>("cmdCertificate")->click();
  EXPECT_EQ(form.Find<QLineEdit>("txtCertificate")->text(), desktop.file_answer);
  EXPECT_EQ(desktop.file_title, "Choose our certificate file");
  desktop.file_answer = QString::fromStdString(key);
  form.Find<QPushButton>("cmdKey")->click();
  EXPECT_EQ(desktop.file_start, QString::fromStdString(env.dir().path())) << "the key's folder";
  EXPECT_EQ(form.Find<QLineEdit>("txtKey")->text(), desktop.file_answer);
  desktop.file_answer.clear();
  form.Find<QPushButton>("cmdCa")->click();
  form.Text("txtCa", "");
  EXPECT_TRUE(form.Find<QLineEdit>("txtCa")->text().isEmpty());
  form.Find<QCheckBox>("chkVerifyIncoming")->setChecked(true);
  EXPECT_TRUE(form.Save().startsWith("Saved")) << form.StoredSpec();
  const std::string spec = form.StoredSpec();
  EXPECT_NE(spec.find(";transport=tls"), std::string::npos) << spec;
  EXPECT_NE(spec.find(";tls_certificate=" + certificate), std::string::npos) << spec;
  EXPECT_NE(spec.find(";tls_key=" + key), std::string::npos) << spec;
  EXPECT_NE(spec.find(";tls_verify_incoming=yes"), std::string::npos) << spec;
  EXPECT_EQ(spec.find("tls_ca"), std::string::npos) << "the system's CAs: " << spec;
  EXPECT_EQ(test::ReadFile(env / "fax.db").find("not-to-be-read"), std::string::npos);
  EXPECT_EQ(form.Find<QTableWidget>("lstAccounts")->item(0, 3)->text(), "tls");

  // Back on UDP the TLS fields are not used, and not stored.
  form.Find<QComboBox>("cboTransport")->setCurrentText("udp");
  EXPECT_FALSE(form.Find<QWidget>("fraTls")->isEnabled());
  EXPECT_FALSE(form.Find<QLabel>("lblTlsOnly")->isHidden());
  EXPECT_TRUE(form.Save().startsWith("Saved"));
  ASSERT_EQ(ListSipAccounts().size(), 2u) << "another port, another account";
}

TEST(LinesTab, TheAdvancedSettingsAreStoredAndComeBackWhenTheAccountIsChosen) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  LinesForm form(panel);
  form.Text("txtHost", "pbx.example.net");
  form.Text("txtUser", "4930123456");
  form.Text("txtAuthUser", "auth-4930");
  form.Text("txtCallerId", "Sales Fax");
  form.Text("txtDomain", "example.net");
  form.Text("txtMedia", "192.0.2.7");
  form.Text("txtPeers", "192.0.2.10,192.0.2.11");
  form.Text("txtLocal", "0.0.0.0:5070");
  form.Find<QSpinBox>("txtExpiry")->setValue(600);
  form.Find<QSpinBox>("txtSessionExpires")->setValue(900);
  form.Find<QSpinBox>("txtRing")->setValue(45);
  form.Find<QSpinBox>("txtControlRedundancy")->setValue(5);
  form.Find<QSpinBox>("txtImageRedundancy")->setValue(2);
  form.Find<QCheckBox>("chkT38")->setChecked(false);

  form.Text("txtCallerId", "Sales;register=yes");
  EXPECT_EQ(form.Save(), "Nothing was saved: Caller ID \"Sales;register=yes\" may not hold \";\"");
  form.Text("txtCallerId", "Sales Fax");
  // What a running server does with it: a new account at once, a changed
  // one at its next start.
  ASSERT_EQ(form.Save().toStdString(),
            "Saved sip:4930123456@pbx.example.net:5060; a running server takes it "
            "up within seconds");
  EXPECT_EQ(form.Save().toStdString(),
            "Saved sip:4930123456@pbx.example.net:5060; a running server keeps its "
            "old settings until its next start");
  EXPECT_EQ(form.StoredSpec(),
            "sip:4930123456@pbx.example.net:5060;transport=udp;channels=1;register=no;"
            "local=0.0.0.0:5070;media=192.0.2.7;auth_user=auth-4930;caller_id=Sales Fax;"
            "domain=example.net;expiry=600;session_expires=900;ring=45;t38=no;"
            "control_redundancy=5;image_redundancy=2;peers=192.0.2.10,192.0.2.11");

  // A fresh form, then the account chosen: every field as stored.
  form.Find<QPushButton>("cmdSaveAccount");
  for (const char* name : {"txtAuthUser", "txtCallerId", "txtDomain", "txtPeers"})
    form.Text(name, "");
  form.Find<QSpinBox>("txtSessionExpires")->setValue(1800);
  form.Find<QCheckBox>("chkT38")->setChecked(true);
  form.Find<QTableWidget>("lstAccounts")->selectRow(0);
  EXPECT_EQ(form.Find<QLineEdit>("txtAuthUser")->text(), "auth-4930");
  EXPECT_EQ(form.Find<QLineEdit>("txtCallerId")->text(), "Sales Fax");
  EXPECT_EQ(form.Find<QLineEdit>("txtPeers")->text(), "192.0.2.10,192.0.2.11");
  EXPECT_EQ(form.Find<QSpinBox>("txtSessionExpires")->value(), 900);
  EXPECT_EQ(form.Find<QSpinBox>("txtPort")->value(), 5060);
  EXPECT_FALSE(form.Find<QCheckBox>("chkT38")->isChecked());
}

// Every page of the account form: each control a reader can name, each
// access key once among what is on screen with it.
TEST(LinesTab, EveryPageOfTheFormIsNamedAndItsAccessKeysDoNotClash) {
  test::IsolatedEnv env;
  test::Panel panel(test::QuietOptions());
  panel.window->show();
  LinesForm form(panel);
  auto* pages = form.Find<QTabWidget>("tabAccount");
  auto* main_tabs = form.Find<QTabWidget>("sstMain");
  for (int page = 0; page < pages->count(); ++page) {
    pages->setCurrentIndex(page);
    QApplication::processEvents();
    std::map<QChar, QString> keys;
    QStringList clashes, unnamed;
    auto take = [&](const QString& caption) {
      const qsizetype amp = caption.indexOf('&');
      if (amp < 0 || amp + 1 >= caption.size())
        return;
      const QChar key = caption[amp + 1].toLower();
      if (keys.count(key) != 0)
        clashes << caption + " / " + keys[key];
      keys[key] = caption;
    };
    for (int i = 0; i < main_tabs->count(); ++i)
      take(main_tabs->tabText(i));
    for (int i = 0; i < pages->count(); ++i)
      take(pages->tabText(i));
    for (QWidget* widget : main_tabs->currentWidget()->findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(panel.window.get()))
        continue;
      if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->buddy())
        take(label->text());
      else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        take(button->text());
      if (widget->focusPolicy() != Qt::NoFocus && widget->accessibleName().trimmed().isEmpty() &&
          qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) == nullptr &&
          qobject_cast<QLabel*>(widget) == nullptr)
        unnamed << widget->metaObject()->className() + QString(" ") + widget->objectName();
    }
    EXPECT_TRUE(clashes.isEmpty())
        << pages->tabText(page).toStdString() << ": " << clashes.join(", ").toStdString();
    EXPECT_TRUE(unnamed.isEmpty())
        << pages->tabText(page).toStdString() << ": " << unnamed.join(", ").toStdString();
  }
}

// A registrar that never answers: the window stays usable, Cancel ends the
// wait, and a window closed while one is pending neither crashes nor waits
// for the registrar.
TEST(LinesTab, RegisterNowRunsOffTheWindowsThreadAndEndsWithTheWindow) {
  test::IsolatedEnv env;
  RefusingRegistrar silent(/*silent=*/true);
  auto panel = std::make_unique<test::Panel>(test::QuietOptions());
  panel->window->show();
  LinesForm form(*panel);
  form.Text("txtHost", "127.0.0.1");
  form.Find<QSpinBox>("txtPort")->setValue(silent.port());
  form.Text("txtUser", "fax");
  form.Text("txtLocal", "127.0.0.1:0");
  form.Find<QCheckBox>("chkRegister")->setChecked(true);
  ASSERT_TRUE(form.Save().startsWith("Saved"));
  form.Find<QTableWidget>("lstAccounts")->selectRow(0);

  auto* register_now = form.Find<QPushButton>("cmdRegisterNow");
  auto* cancel = form.Find<QPushButton>("cmdCancelRegistration");
  auto* outcome = form.Find<QLabel>("lblRegistration");
  auto* lines = qobject_cast<LinesTab*>(form.Find<QWidget>("linesTab"));
  ASSERT_NE(lines, nullptr);
  EXPECT_FALSE(cancel->isEnabled());
  register_now->setFocus();
  register_now->click();
  EXPECT_TRUE(outcome->text().startsWith("Registering sip:fax@127.0.0.1:"))
      << outcome->text().toStdString();
  EXPECT_EQ(outcome->accessibleName(), outcome->text());
  EXPECT_FALSE(register_now->isEnabled());
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_EQ(panel->window->focusWidget(), cancel)
      << "the keyboard's place goes to what can be done now";
  ASSERT_TRUE(test::WaitUntil([&] { return silent.requests() >= 1; }, 5000));
  EXPECT_TRUE(lines->registering());
  cancel->click();
  // Promptly: neither the registrar's 8 seconds nor the agent's shutdown
  // wait for an answer that does not come.
  ASSERT_TRUE(test::WaitUntil([&] { return !lines->registering(); }, 3000));
  EXPECT_EQ(outcome->text(), "Registration cancelled");
  EXPECT_TRUE(register_now->isEnabled());
  EXPECT_FALSE(cancel->isEnabled());

  // Again, and the window closes while it waits.
  const int before = silent.requests();
  register_now->click();
  ASSERT_TRUE(test::WaitUntil([&] { return silent.requests() > before; }, 5000));
  ASSERT_TRUE(lines->registering());
  const auto closing = std::chrono::steady_clock::now();
  panel->window->close();
  panel.reset();
  const auto waited = std::chrono::steady_clock::now() - closing;
  EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "the close waited for the registrar";
}

}  // namespace
}  // namespace telquin
