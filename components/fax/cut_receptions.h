#pragma once
// Receptions a crash of the server cut off: the pages that had arrived are
// in the spool as "rx-*.tif.part" with no received-log row. Filing them at
// the next start keeps what the far end sent, as a reception that breaks
// off on the line is kept.

#include <cstdint>
#include <string>

namespace telquin::fax {

class FaxStore;

inline constexpr const char* kCutReceptionStatus =
    "Received in part: the fax server stopped during the call";

// Files every cut reception in `spool` that has at least one whole page
// (as a fax file of those pages, in the received log) and removes the
// rest. Only the queue runner holding the store's runner lock may call it,
// before its lines start. Returns how many were filed.
int FileCutReceptions(FaxStore& store, const std::string& spool, int64_t now);

}  // namespace telquin::fax
