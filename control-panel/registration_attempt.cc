#include "registration_attempt.h"

#include <QMetaObject>

#include "app_error.h"
#include "fax_control.h"

namespace telquin {

RegistrationAttempt::RegistrationAttempt(const std::string& account_key, int wait_ms,
                                         QObject* parent)
    : QObject(parent) {
  thread_ = std::jthread([this, account_key, wait_ms](std::stop_token stop) {
    QString outcome;
    try {
      outcome = QString::fromStdString(TrySipRegistration(account_key, wait_ms, stop));
    } catch (const AppError& error) {
      outcome = "Registration failed: " + QString::fromStdString(error.description());
    } catch (const std::exception& error) {
      outcome = "Registration failed: " + QString::fromUtf8(error.what());
    }
    // Delivered on the window's thread; dropped with the attempt if it is
    // destroyed first (the destructor joins before QObject's runs).
    QMetaObject::invokeMethod(
        this, [this, outcome] { emit finished(outcome); }, Qt::QueuedConnection);
  });
}

RegistrationAttempt::~RegistrationAttempt() {
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
}

void RegistrationAttempt::Cancel() {
  thread_.request_stop();
}

}  // namespace telquin
