#pragma once
// Routing rules for received faxes, kept in the settings store under
// SOFTWARE\Orbiston\Telquin\Routing: rules tried in order (Rules\001,
// Rules\002, ...), the first that matches routes, the default rule
// (Routing\Default) catches the rest. Each rule names its destinations as
// numbered subkeys. Patterns are globs: * any run of characters, ? one
// character, [0-9] one of a set; empty matches anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telquin::inbound {

enum class DestinationKind { kFolder, kMail, kPrinter, kProgram };

struct Destination {
  DestinationKind kind = DestinationKind::kFolder;
  // Folder: where, which files ("TIFF", "PDF" or "TIFF,PDF"), the file
  // name pattern ({date} {time} {tsi} {did} {id} {pages} {line}).
  std::string folder, formats = "TIFF,PDF", file_name = "{date}_{time}_{id}";
  // Mail: to whom, from whom, subject and body templates (same fields).
  std::string recipient, from, subject = "Fax from {tsi} ({pages} pages)",
                               body = "Fax {id} received {date} {time} from {tsi} for {did}.";
  // Printer: the CUPS queue.
  std::string printer;
  // Program: argv (the first is an absolute path); fields in each.
  std::vector<std::string> program;
  int timeout_seconds = 60;  // program and printer bound; mail: Postvane's run
};

struct RoutingRule {
  std::string name;
  std::string called_number;  // DID pattern
  std::string line;           // line (port name) pattern
  std::string sender_id;      // TSI pattern
  std::string hours;          // "HH:MM-HH:MM" (may wrap past midnight); empty: always
  std::vector<Destination> destinations;
};

struct RoutingTable {
  std::vector<RoutingRule> rules;
  std::optional<RoutingRule> default_rule;
};

// What a rule is matched against.
struct RouteQuery {
  std::string called_number, line, sender_id;
  int minute_of_day = 0;  // local time of reception
};

// "" when the glob is good, else why not.
std::string PatternProblem(const std::string& pattern);
bool PatternMatches(const std::string& pattern, const std::string& text);
// "" when the hours text is good (or empty), else why not.
std::string HoursProblem(const std::string& hours);
// "" when the rule can be saved, else the reason, naming the field.
std::string RuleProblem(const RoutingRule& rule);

bool RuleMatches(const RoutingRule& rule, const RouteQuery& query);
// The first matching rule, else the default rule, else nullptr.
const RoutingRule* SelectRule(const RoutingTable& table, const RouteQuery& query);

// Reads the table from the settings store; a rule that cannot be read or
// is no longer valid is left out and its problem added to `problems`.
RoutingTable LoadRoutingTable(std::vector<std::string>* problems = nullptr);
// Checks every rule, then replaces the stored table in one transaction.
// Returns "" on success, else the reason (nothing is changed).
std::string SaveRoutingTable(const RoutingTable& table);

// A destination as one text for the delivery journal, and back.
std::string EncodeDestination(const Destination& destination);
Destination DecodeDestination(const std::string& text);
// Where it goes, for people ("folder /srv/fax", "mail to a@b").
std::string DescribeDestination(const Destination& destination);
const char* KindName(DestinationKind kind);

// A destination as one line of text, as the panel edits it:
//   folder=/srv/fax; formats=TIFF,PDF; name={date}_{id}
//   mail=orders@example.com; from=fax@example.com; subject=...; body=...
//   printer=Office
//   program=/usr/local/bin/file-fax; arg={pdf}; arg={id}; timeout=60
// A ";" inside a value is written "\;".
std::string DestinationLine(const Destination& destination);
// The destination of such a line; *problem says what is wrong ("" if
// nothing; the destination's own checks come with RuleProblem).
Destination ParseDestinationLine(const std::string& line, std::string* problem);

}  // namespace telquin::inbound
