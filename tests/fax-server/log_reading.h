#pragma once
// Reads the entries of a message log file, oldest first, for assertions.

#include <string>
#include <vector>

namespace telquin::test {

std::vector<std::string> LogEntries(const std::string& log_path);

}  // namespace telquin::test
