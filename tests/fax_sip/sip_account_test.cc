/*
 * Checks how a one-line SIP account spec becomes settings, how its password is kept apart from it,
 * and how accounts turn into fax lines. ParseSipAccount gives a filled struct or throws AppError;
 * SipDevices spreads a spec into one device per channel, whose options OpenSipLine then opens.
 * Passwords are stored and looked up by directory and account key, so both sides must build the
 * same key. The last test runs the whole path of adding, listing, replacing and removing, with
 * environment variables pointing the database and spool into a temporary directory.
 */
#include "sip_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_error.h"
#include "fax_control.h"
#include "sip_lines.h"
#include "test_env.h"

namespace telquin::fax::sip {
namespace {

TEST(SipAccountSpec, ReadsAnAccountAndRefusesWhatIsWrong) {
  // The ports, channels, t38 and both redundancy counts differ from the defaults checked further
  // down, so a setting the parser passed over would show.
  SipAccountSpec spec = ParseSipAccount(
      "sip:4711@pbx.example:5080;local=127.0.0.1:5070;register=yes;expiry=600;channels=4;"
      "t38=no;auth_user=a4711;caller_id=Acme Fax;peers=10.0.0.5,10.0.0.6;transport=tcp;"
      "control_redundancy=5;image_redundancy=2;ring=30;password_file=/tmp/pw");
  const SipAccount& account = spec.account;
  EXPECT_EQ(account.user, "4711");
  EXPECT_EQ(account.registrar_host, "pbx.example");
  EXPECT_EQ(account.registrar_port, 5080);
  EXPECT_EQ(account.local_address, "127.0.0.1");
  EXPECT_EQ(account.local_port, 5070);
  EXPECT_TRUE(account.register_account);
  EXPECT_EQ(account.expiry, 600);
  EXPECT_EQ(spec.channels, 4);
  EXPECT_FALSE(account.t38);
  EXPECT_EQ(account.auth_user, "a4711");
  EXPECT_EQ(account.caller_id, "Acme Fax");
  EXPECT_EQ(account.peers, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(account.transport, "tcp");
  EXPECT_EQ(account.control_redundancy, 5);
  EXPECT_EQ(account.image_redundancy, 2);
  EXPECT_EQ(account.ring_seconds, 30);
  EXPECT_EQ(spec.password_file, "/tmp/pw");
  // The key holds user, host and port but none of the settings after the first semicolon. An
  // account therefore keeps its key, and with it its stored password, when its settings change.
  EXPECT_EQ(SipAccountKey(spec), "sip:4711@pbx.example:5080");

  // With no settings at all, the port left out after the host becomes 5060 and the agent listens
  // on all interfaces.
  SipAccountSpec defaults = ParseSipAccount("sip:fax@10.1.1.1");
  EXPECT_EQ(defaults.account.registrar_port, 5060);
  EXPECT_EQ(defaults.account.local_address, "0.0.0.0");
  EXPECT_EQ(defaults.account.local_port, 5060);
  EXPECT_TRUE(defaults.account.t38);
  EXPECT_EQ(defaults.account.control_redundancy, 3);
  EXPECT_EQ(defaults.account.image_redundancy, 1);
  EXPECT_EQ(defaults.channels, 1);
  EXPECT_EQ(defaults.account.tls_ca, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(defaults.account.session_expires, 1800);

  SipAccountSpec tls = ParseSipAccount(
      "sip:fax@pbx.example:5061;transport=tls;tls_certificate=/etc/telquin/fax.pem;"
      "tls_key=/etc/telquin/fax.key;tls_ca=/etc/telquin/ca.pem;tls_verify_incoming=yes;"
      "session_expires=600");
  EXPECT_EQ(tls.account.transport, "tls");
  EXPECT_EQ(tls.account.tls_certificate, "/etc/telquin/fax.pem");
  EXPECT_EQ(tls.account.tls_key, "/etc/telquin/fax.key");
  // The account's own CA file takes the place of the system bundle that the defaults name.
  EXPECT_EQ(tls.account.tls_ca, "/etc/telquin/ca.pem");
  EXPECT_TRUE(tls.account.tls_verify_incoming);
  EXPECT_EQ(tls.account.session_expires, 600);

  struct Case {
    const char* spec;
    const char* error;
  };
  // An error quotes the piece at fault, such as "channels=0", or the whole spec when settings do
  // not fit together, as with transport=tls and no certificate. The password case is quoted as
  // "password=..." so that the secret itself does not end up in an error text or a log.
  const Case cases[] = {
      {"fax@host", "SIP account \"fax@host\": it must begin with sip:"},
      {"sip:host", "SIP account \"host\": USER@HOST is needed"},
      {"sip:fax@", "SIP account \"host=\": a host name or address is needed"},
      {"sip:fax@h:99999", "SIP account \"host=99999\": the number must lie from 0 to 65535"},
      {"sip:fax@h;password=secret",
       "SIP account \"password=...\": a password is never given on a command line or in a "
       "spec; use password_file=PATH"},
      {"sip:fax@h;channels=0", "SIP account \"channels=0\": the number must lie from 1 to 64"},
      {"sip:fax@h;register=maybe", "SIP account \"register=maybe\": yes or no is needed"},
      {"sip:fax@h;transport=sctp", "SIP account \"transport=sctp\": udp, tcp or tls is needed"},
      {"sip:fax@h;transport=tls",
       "SIP account \"sip:fax@h;transport=tls\": transport=tls needs tls_certificate=PATH (our "
       "certificate, with its key or tls_key=PATH)"},
      {"sip:fax@h;tls_certificate=/c.pem",
       "SIP account \"sip:fax@h;tls_certificate=/c.pem\": tls_certificate and tls_key need "
       "transport=tls"},
      {"sip:fax@h;transport=tls;tls_certificate=/c.pem;tls_ca=",
       "SIP account \"tls_ca=\": a CA file is needed; the far end's certificate is always "
       "verified"},
      {"sip:fax@h;session_expires=30",
       "SIP account \"session_expires=30\": the number must lie from 90 to 86400"},
      {"sip:fax@h;caller_id=a\"b",
       "SIP account \"caller_id=a\"b\": the caller ID may not hold quotes, brackets or line ends"},
      {"sip:fax@h;colour", "SIP account \"colour\": key=value is needed"},
  };
  for (const auto& c : cases) {
    try {
      ParseSipAccount(c.spec);
      // Catching by hand, in place of EXPECT_THROW, gives access to the number and the
      // description. ADD_FAILURE is reached just when the parser returned normally.
      ADD_FAILURE() << c.spec << " was taken";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), 5);
      EXPECT_EQ(error.description(), c.error);
    }
  }
}

TEST(SipAccountSpec, KeepsThePasswordScrambledInAFileOnlyItsOwnerReads) {
  test::TempDir dir;
  // This password holds ':', ';' and '=', which a spec uses as separators, and must come back
  // unchanged. Storing the second account's password afterwards must leave the first one in place.
  StoreSipPassword(dir.path(), "sip:a@h:5060", "s3cret:with;odd=chars");
  StoreSipPassword(dir.path(), "sip:b@h:5060", "other");
  EXPECT_EQ(LoadSipPassword(dir.path(), "sip:a@h:5060"), "s3cret:with;odd=chars");
  EXPECT_EQ(LoadSipPassword(dir.path(), "sip:b@h:5060"), "other");
  // An account without a stored password loads as an empty string, not as an error.
  EXPECT_EQ(LoadSipPassword(dir.path(), "sip:c@h:5060"), "");
  struct stat info {};
  ASSERT_EQ(stat((dir / "sip-secrets").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 lets the owner read and write and gives
  // group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = test::ReadFile(dir / "sip-secrets");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST(SipDevices, AnAccountWithNChannelsIsNLinesOverOneAgent) {
  // Binding to port 0 lets the system pick a free port, and the temporary socket closes at the end
  // of the statement so that the agent can take it. A known number is needed because the lines and
  // the rival agent below must all name the same port.
  uint16_t port = UdpSocket::Bind("127.0.0.1", 0).port();
  auto devices = SipDevices("sip:fax@127.0.0.1:5999;local=127.0.0.1:" + std::to_string(port) +
                            ";channels=3;password_file=/nowhere");
  ASSERT_EQ(devices.size(), 3u);
  // The first channel keeps the plain name and later ones add their number counted from 1, so
  // devices[2] ends in " 3" and the path of devices[1] in "#2".
  EXPECT_EQ(devices[0].name, "SIP fax@127.0.0.1");
  EXPECT_EQ(devices[2].name, "SIP fax@127.0.0.1 3");
  EXPECT_EQ(devices[1].path, "sip:fax@127.0.0.1:5999#2");
  EXPECT_EQ(devices[1].kind, "sip");
  // The options travel on with the device, so the password file's path is taken out of them.
  EXPECT_EQ(devices[0].options.find("password_file"), std::string::npos);
  test::TempDir dir;
  auto first = OpenSipLine(devices[0], dir.path(), {});
  auto second = OpenSipLine(devices[1], dir.path(), {});
  EXPECT_EQ(first->name(), "SIP fax@127.0.0.1");
  EXPECT_TRUE(first->offer().answers);
  EXPECT_TRUE(first->offer().ecm);
  // Both channels listen through one agent: another agent cannot take the
  // port while they live, and can once both are gone.
  MediaLoop loop;
  SipAccount account = ParseSipAccount(devices[0].options).account;
  EXPECT_THROW(SipAgent(account, loop), AppError);
  first.reset();
  second.reset();
  EXPECT_NO_THROW(SipAgent(account, loop));
}

// A settings window adds, lists and removes accounts through the fax control,
// the password handed over in memory and kept only scrambled beside the spool.
TEST(SipAccounts, AreAddedListedAndRemovedWithThePasswordNeverInTheStore) {
  test::TempDir dir;
  // Both variables must be set before the first account call, since they tell it where the
  // database and the spool lie. The 1 overwrites a value already in the environment.
  setenv("TELQUIN_FAXDB", (dir / "fax.db").c_str(), 1);
  setenv("TELQUIN_FAX_SPOOL", (dir / "spool").c_str(), 1);
  const std::string spec = "sip:fax@192.0.2.7:5070;local=127.0.0.1:0;transport=tcp;channels=2";
  // The result has one entry per channel: two for channels=2, one for the account that names no
  // count.
  EXPECT_EQ(AddSipAccountWithPassword(spec + ";register=yes", "pa55-word").size(), 2u);
  EXPECT_EQ(AddSipAccountWithPassword("sip:other@192.0.2.8;local=127.0.0.1:0", "").size(), 1u);
  // A password handed over in memory and a password_file in the spec exclude each other. The
  // refused call must leave the list as it was, which the count of two below confirms.
  EXPECT_THROW(AddSipAccountWithPassword(spec + ";password_file=/etc/passwd", "x"), AppError);

  auto accounts = ListSipAccounts();
  // Three lines were added, but the list groups channels by account and so has two entries.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].key, "sip:fax@192.0.2.7:5070");
  EXPECT_EQ(accounts[0].host, "192.0.2.7");
  EXPECT_EQ(accounts[0].port, 5070);
  EXPECT_EQ(accounts[0].user, "fax");
  EXPECT_EQ(accounts[0].transport, "tcp");
  EXPECT_EQ(accounts[0].channels, 2);
  EXPECT_TRUE(accounts[0].registers);
  EXPECT_TRUE(accounts[0].has_password);
  EXPECT_EQ(accounts[1].key, "sip:other@192.0.2.8:5060");
  EXPECT_FALSE(accounts[1].has_password);
  // The password is found in the spool directory under the account's key, while the raw bytes of
  // fax.db must not contain it.
  EXPECT_EQ(LoadSipPassword(dir / "spool", accounts[0].key), "pa55-word");
  EXPECT_EQ(test::ReadFile(dir / "fax.db").find("pa55-word"), std::string::npos);

  // Replacing the account without a password keeps the stored one.
  AddSipAccountWithPassword(spec, "");
  accounts = ListSipAccounts();
  // The second spec has no register=yes, so false here shows that the settings really were
  // replaced while the password stayed.
  EXPECT_FALSE(accounts[0].registers);
  EXPECT_TRUE(accounts[0].has_password);

  EXPECT_TRUE(RemoveSipAccount("sip:fax@192.0.2.7:5070"));
  // Removing an account that is already gone reports false and does not throw.
  EXPECT_FALSE(RemoveSipAccount("sip:fax@192.0.2.7:5070"));
  accounts = ListSipAccounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].key, "sip:other@192.0.2.8:5060");
  // Removal takes the stored password along, so an account added later under the same key does not
  // inherit it.
  EXPECT_EQ(LoadSipPassword(dir / "spool", "sip:fax@192.0.2.7:5070"), "");
  // Later tests in this process must not be pointed at the temporary directory, which goes away
  // with dir.
  unsetenv("TELQUIN_FAXDB");
  unsetenv("TELQUIN_FAX_SPOOL");
}

}  // namespace
}  // namespace telquin::fax::sip
