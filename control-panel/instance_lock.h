#pragma once
// One panel at a time: a lock file that lives as long as the first panel.

#include <QLockFile>
#include <QString>
#include <memory>

namespace telquin {

class InstanceLock {
 public:
  // $XDG_RUNTIME_DIR/Telquin.lock, or Telquin-<uid>.lock in the temporary
  // folder when there is no runtime folder.
  static QString DefaultPath();

  explicit InstanceLock(const QString& path = DefaultPath());
  // True when this process now holds the lock (or already held it through
  // this object); false when another panel holds it.
  bool TryLock();
  bool held() const { return held_; }
  const QString& path() const { return path_; }

 private:
  QString path_;
  std::unique_ptr<QLockFile> lock_;
  bool held_ = false;
};

}  // namespace telquin
