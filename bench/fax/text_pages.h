#pragma once
// Page files of dense text as the server draws it (58 lines of 80
// characters at 6 lines and 10 characters an inch), made with the image
// control, for benchmarks that need real text on the line.

#include <string>

namespace telquin::bench {

// Writes `pages` text pages (200 dpi, G4) to `path`, each page's text its own.
void WriteTextPageFile(const std::string& path, int pages);

}  // namespace telquin::bench
