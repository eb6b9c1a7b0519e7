#pragma once
// Delivery of a received fax into a folder: the TIFF and/or the PDF, then a
// small INI result file, each written under a temporary name and renamed,
// the INI last, so a business program that sees the INI finds the fax
// complete. Names come from the destination's pattern and always hold the
// fax ID, so delivering again replaces the same files. Nothing is ever
// written outside the folder: the folder is opened without following a
// symbolic link, and every file is made inside that open folder.

#include <string>
#include <vector>

#include "fax_store.h"
#include "routing_rules.h"

namespace telquin::inbound {

// The names written, INI last. Throws AppError naming the folder and file.
std::vector<std::string> DeliverToFolder(const Destination& destination,
                                         const fax::ReceivedEntry& fax);

}  // namespace telquin::inbound
