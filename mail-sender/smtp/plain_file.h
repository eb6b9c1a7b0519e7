#pragma once
// Reading a file that a command file names. Such a path may name anything: a
// FIFO would block a plain open for ever, a device would never end. The file is
// opened without blocking and read only when it is a plain file.

#include <string>

namespace postvane {

// The whole file as bytes. Throws AppError with the classic number (53 missing,
// 70 no access, 75 anything that is not a plain file), naming `what` and the
// path and the true reason: "Path/File access error: /dev/zero (not a plain
// file: character device)".
std::string ReadPlainFile(const std::string& path, const std::string& what = "");

}  // namespace postvane
