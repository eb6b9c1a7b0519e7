#pragma once
// The fields of a received fax that names, subjects, bodies and program
// arguments are made of: {date} {time} {tsi} {did} {id} {pages} {line}
// (and, for programs, {tiff} {pdf}).

#include <map>
#include <string>

#include "fax_store.h"

namespace telquin::inbound {

using FaxFields = std::map<std::string, std::string>;

// date is YYYY-MM-DD and time HHMMSS, of the reception in local time.
FaxFields FieldsOf(const fax::ReceivedEntry& fax);
// The template with every known {field} replaced; unknown braces stay.
std::string Expand(const std::string& text, const FaxFields& fields);
// A file name from the pattern that cannot leave its folder: each field's
// text is cut to 64 characters and anything but letters, digits and
// "+-._" becomes "_"; the name always holds the fax ID (added when the
// pattern has no {id}), never starts with "." and is at most 180 bytes.
std::string SafeFileName(const std::string& pattern, const FaxFields& fields);
// One line: CR, LF and other control characters become blanks.
std::string OneLine(const std::string& text);
// Local minute of the day of a moment.
int MinuteOfDay(int64_t when);

}  // namespace telquin::inbound
