#include "instance_lock.h"

#include <unistd.h>

#include <QDir>

namespace telquin {

QString InstanceLock::DefaultPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
    return QDir(QString::fromLocal8Bit(runtime)).filePath("Telquin.lock");
  return QDir(QDir::tempPath()).filePath(QString("Telquin-%1.lock").arg(getuid()));
}

InstanceLock::InstanceLock(const QString& path) : path_(path) {}

bool InstanceLock::TryLock() {
  if (held_)
    return true;
  lock_ = std::make_unique<QLockFile>(path_);
  // Only a lock whose process is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  held_ = lock_->tryLock(0);
  if (!held_)
    lock_.reset();
  return held_;
}

}  // namespace telquin
