#pragma once
// "Register Now" off the window's thread: one registration of a stored SIP
// account on a thread of its own, its outcome handed back on the window's
// thread by finished(). Cancel() or destroying the attempt ends the wait for
// the registrar at once; the destructor then waits only for the SIP agent to
// stop.

#include <QObject>
#include <QString>
#include <string>
#include <thread>

namespace telquin {

class RegistrationAttempt : public QObject {
  Q_OBJECT

 public:
  RegistrationAttempt(const std::string& account_key, int wait_ms, QObject* parent = nullptr);
  ~RegistrationAttempt() override;

  void Cancel();

 signals:
  // The outcome as shown: "Registered (200 OK)", "Registration failed: ...",
  // "Registration cancelled", ...
  void finished(const QString& outcome);

 private:
  std::jthread thread_;
};

}  // namespace telquin
