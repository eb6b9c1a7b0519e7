/*
 * Checks, matches, stores and converts the rules that decide where a received fax goes. A rule
 * joins glob patterns and a span of hours with a list of destinations; SelectRule takes the first
 * rule that fits a query, else the default rule. LoadRoutingTable and SaveRoutingTable move the
 * table between memory and the registry, and both put rules through RuleProblem, so matching can
 * count on well-formed patterns and hours. A destination also has two text forms, each with its
 * own writer and reader: one field per line, and a single line of "key=value" items parted by
 * semicolons.
 */
#include "routing_rules.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "registry_store.h"
#include "settings.h"

namespace telquin::inbound {
namespace {

// Bounds the rule patterns and also a folder destination's file name pattern. The messages spell
// out 200, so they must change together with it.
constexpr size_t kMaxPattern = 200;
// Rule keys are named with three digits, 001 to 999, so this limit keeps their names at one width.
constexpr size_t kMaxRules = 999;
// One day, 86400 seconds; the message in ValidDestination repeats the number.
constexpr int kMaxTimeout = 24 * 3600;

// Compares without regard to case, as registry key and value names require. The size test comes
// first because std::equal with three iterators would otherwise read past the end of a shorter b.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so a byte above 0x7F has to
           // become unsigned first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Matches one [...] set at pattern[p] against c; p moves past the set.
bool SetMatches(const std::string& pattern, size_t& p, char c) {
  ++p;  // '['
  // "!" negates only as the first character of the set: "[!0-9]" takes anything but a digit, while
  // "[0!]" takes "0" or "!".
  bool negate = p < pattern.size() && pattern[p] == '!';
  if (negate)
    ++p;
  bool found = false;
  bool first = true;
  // A "]" in first place is a member, not the end, so "[]x]" matches "]" or "x". PatternProblem
  // walks sets by the same rule; the two loops must stay in step or a pattern that passes the
  // check would match differently.
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    char low = pattern[p];
    char high = low;
    // A "-" makes a range only between two members. "[0-9]" gives low "0" and high "9", whereas in
    // "[a-]" the "-" stands right before the "]" and counts as itself.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      high = pattern[p + 2];
      p += 2;
    }
    if (c >= low && c <= high)
      found = true;
    // The walk goes on after a hit, since p must end up behind the whole set for the caller to
    // continue there.
    ++p;
  }
  ++p;  // ']'
  return found != negate;
}

// Tests only the fields that the destination's kind uses. On failure it fills `why` and returns
// false through the comma operator: the assignment runs first, then false is the value returned.
bool ValidDestination(const Destination& d, std::string& why) {
  // The cast to unsigned lets bytes from 0x80 up pass, so UTF-8 names are accepted where a signed
  // char would be negative and count as a control character.
  auto control = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  switch (d.kind) {
    case DestinationKind::kFolder: {
      if (d.folder.empty() || d.folder[0] != '/')
        return why = "the folder must be an absolute path, not \"" + d.folder + "\"", false;
      if (control(d.folder))
        return why = "the folder path holds a control character", false;
      std::string formats = d.formats;
      std::transform(formats.begin(), formats.end(), formats.begin(), ::toupper);
      // Just these four spellings pass, in any case; "TIFF, PDF" with a blank is refused.
      if (formats != "TIFF" && formats != "PDF" && formats != "TIFF,PDF" && formats != "PDF,TIFF")
        return why = "the formats must be TIFF, PDF or TIFF,PDF, not \"" + d.formats + "\"", false;
      if (d.file_name.empty() || d.file_name.size() > kMaxPattern)
        return why = "the file name pattern must hold 1 to 200 characters", false;
      // A "/" would lead out of the chosen folder, and a leading "." would make a hidden file.
      if (d.file_name.find('/') != std::string::npos || d.file_name[0] == '.' ||
          control(d.file_name))
        return why = "the file name pattern \"" + d.file_name +
                     "\" must not hold \"/\" or control characters nor start with \".\"",
               false;
      return true;
    }
    case DestinationKind::kMail:
      if (d.recipient.empty() || d.recipient.find('@') == std::string::npos)
        return why = "the mail destination needs a recipient address", false;
      // A line break in one of these could start a further header line in the mail. The body is
      // left out of the test because it may run over several lines.
      if (control(d.recipient) || control(d.from) || control(d.subject))
        return why = "recipient, sender and subject must be one line each", false;
      return true;
    case DestinationKind::kPrinter:
      // A leading "-" could be taken for an option on a print command line; blank, "/" and "#"
      // cannot occur in a CUPS queue name.
      if (d.printer.empty() || d.printer[0] == '-' || control(d.printer) ||
          d.printer.find_first_of(" /#") != std::string::npos)
        return why = "the printer name \"" + d.printer + "\" is not a CUPS queue name", false;
      return true;
    case DestinationKind::kProgram:
      if (d.program.empty() || d.program[0].empty() || d.program[0][0] != '/')
        return why = "the program must be named by an absolute path", false;
      // A NUL would cut the argument short when it is handed over as a C string, and it is also
      // the separator between strings in the REG_MULTI_SZ that stores the program.
      for (const std::string& arg : d.program)
        if (arg.find('\0') != std::string::npos)
          return why = "a program argument holds a NUL", false;
      if (d.timeout_seconds < 1 || d.timeout_seconds > kMaxTimeout)
        return why = "the time bound must be 1 to 86400 seconds", false;
      return true;
  }
  return why = "unknown destination kind", false;
}

// Keeps a value on one line for EncodeDestination. Because the backslash is doubled too, a literal
// backslash followed by "n" stays distinct from a line break: "\new" is written as "\\new" and
// reads back unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Reverses Escape. After a backslash, "n" and "r" become the line break characters and any other
// character stands for itself; a lone backslash at the very end is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i] == 'r' ? '\r' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Searches by KindName, so the names live in one place for the registry, the encoded text and the
// destination line. Case does not matter.
std::optional<DestinationKind> KindFromName(const std::string& name) {
  for (DestinationKind kind : {DestinationKind::kFolder, DestinationKind::kMail,
                               DestinationKind::kPrinter, DestinationKind::kProgram})
    if (SameName(name, KindName(kind)))
      return kind;
  return std::nullopt;
}

// A REG_SZ's text (up to its NUL); a REG_MULTI_SZ's strings.
std::string SzText(const RegRawValue& value) {
  // Without a NUL, find gives npos and substr returns all the data, so an unterminated value is
  // still read whole.
  return value.data.substr(0, value.data.find('\0'));
}
std::vector<std::string> MultiSz(const RegRawValue& value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < value.data.size()) {
    size_t end = value.data.find('\0', start);
    if (end == std::string::npos)
      end = value.data.size();
    // An empty string marks the end of the list: the data "a", NUL, "b", NUL, NUL gives the items
    // "a" and "b".
    if (end == start)
      break;
    items.push_back(value.data.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

const std::string& RoutingKey() {
  // Built once, at the first call, and then shared; callers get a reference that stays valid while
  // the program runs.
  static const std::string key = ProductKeyPath("Routing");
  return key;
}

// The rule (or default rule) at `path`, with destinations from its subkeys.
RoutingRule ReadRule(const std::vector<RegKeyListing>& tree, const std::string& path) {
  RoutingRule rule;
  // Sorted by number, not by name, so destination 10 comes after 2 although "10" sorts before "2"
  // as text.
  std::map<int, Destination> destinations;
  // The closing backslash keeps a sibling out: for the rule at "Rules\001", a key "Rules\0010"
  // does not begin with the prefix.
  const std::string prefix = path + "\\";
  for (const RegKeyListing& key : tree) {
    if (SameName(key.path, path)) {
      for (const RegRawValue& v : key.values) {
        const std::string text = SzText(v);
        if (SameName(v.name, "Name"))
          rule.name = text;
        else if (SameName(v.name, "CalledNumber"))
          rule.called_number = text;
        else if (SameName(v.name, "Line"))
          rule.line = text;
        else if (SameName(v.name, "SenderID"))
          rule.sender_id = text;
        else if (SameName(v.name, "Hours"))
          rule.hours = text;
      }
      continue;
    }
    if (key.path.size() <= prefix.size() || !SameName(key.path.substr(0, prefix.size()), prefix))
      continue;
    const std::string tail = key.path.substr(prefix.size());
    // Takes direct subkeys named by one to four digits. The limits make the stoi below safe, and
    // other or deeper keys are passed over without an error.
    if (tail.find('\\') != std::string::npos ||
        tail.find_first_not_of("0123456789") != std::string::npos || tail.size() > 4)
      continue;
    // Values that the key lacks leave the fields at their initial state, and RuleProblem judges
    // the result later.
    Destination d;
    for (const RegRawValue& v : key.values) {
      const std::string text = SzText(v);
      if (SameName(v.name, "Kind")) {
        // An unknown kind throws rather than falling back to some kind. LoadRoutingTable catches
        // this and leaves out the whole rule, so no fax goes to a destination nobody chose.
        if (auto kind = KindFromName(text))
          d.kind = *kind;
        else
          throw std::runtime_error("destination " + tail + " has the unknown kind \"" + text +
                                   "\"");
      } else if (SameName(v.name, "Folder")) {
        d.folder = text;
      } else if (SameName(v.name, "Formats")) {
        d.formats = text;
      } else if (SameName(v.name, "FileName")) {
        d.file_name = text;
      } else if (SameName(v.name, "Recipient")) {
        d.recipient = text;
      } else if (SameName(v.name, "From")) {
        d.from = text;
      } else if (SameName(v.name, "Subject")) {
        d.subject = text;
      } else if (SameName(v.name, "Body")) {
        d.body = text;
      } else if (SameName(v.name, "Printer")) {
        d.printer = text;
      } else if (SameName(v.name, "Program")) {
        // A plain string becomes the program path as a whole, blanks included; it is not split
        // into arguments. Arguments need a REG_MULTI_SZ.
        d.program = v.type == kRegMultiSz ? MultiSz(v) : std::vector<std::string>{text};
      } else if (SameName(v.name, "Timeout")) {
        d.timeout_seconds = v.type == kRegDwordType && v.data.size() == 4
                                ? static_cast<int>(static_cast<unsigned char>(v.data[0]) |
                                                   static_cast<unsigned char>(v.data[1]) << 8 |
                                                   static_cast<unsigned char>(v.data[2]) << 16)
                                : std::atoi(text.c_str());
      }
    }
    destinations[std::stoi(tail)] = d;
  }
  for (auto& [index, d] : destinations)
    rule.destinations.push_back(std::move(d));
  return rule;
}

// Appends the changes that write one rule, with its destinations in subkeys 1, 2, 3 and so on. The
// rule must have passed RuleProblem, and the old keys must already be marked for deletion, since
// nothing is removed here. The default rule is written without matchers because SelectRule does
// not consult them.
void AddRuleChanges(std::vector<RegChange>& changes, const std::string& path,
                    const RoutingRule& rule, bool with_matchers) {
  auto set = [&](const std::string& key, const char* name, const std::string& text,
                 int32_t type = kRegSz) {
    std::string data = text;
    data.push_back('\0');
    // A REG_MULTI_SZ ends with an empty string, so it needs a second NUL after the one that ends
    // its last item.
    if (type == kRegMultiSz)
      data.push_back('\0');
    changes.push_back({RegChange::kSetValue, RegRoot::kLocalMachine, key, name, type, data});
  };
  changes.push_back({RegChange::kCreateKey, RegRoot::kLocalMachine, path, "", kRegSz, ""});
  set(path, "Name", rule.name);
  if (with_matchers) {
    set(path, "CalledNumber", rule.called_number);
    set(path, "Line", rule.line);
    set(path, "SenderID", rule.sender_id);
    set(path, "Hours", rule.hours);
  }
  for (size_t i = 0; i < rule.destinations.size(); ++i) {
    const Destination& d = rule.destinations[i];
    const std::string key = path + "\\" + std::to_string(i + 1);
    set(key, "Kind", KindName(d.kind));
    // Writes just the values of the destination's own kind; fields left over from another kind are
    // not stored.
    switch (d.kind) {
      case DestinationKind::kFolder:
        set(key, "Folder", d.folder);
        set(key, "Formats", d.formats);
        set(key, "FileName", d.file_name);
        break;
      case DestinationKind::kMail:
        set(key, "Recipient", d.recipient);
        set(key, "From", d.from);
        set(key, "Subject", d.subject);
        set(key, "Body", d.body);
        break;
      case DestinationKind::kPrinter:
        set(key, "Printer", d.printer);
        break;
      case DestinationKind::kProgram: {
        std::string joined;
        for (const std::string& arg : d.program)
          joined += arg + '\0';
        // Drops the NUL after the last argument, because `set` adds both closing ones: "/bin/x"
        // and "-v" end up as "/bin/x", NUL, "-v", NUL, NUL. The string cannot be empty here, as
        // ValidDestination refuses a program without a path.
        joined.pop_back();
        set(key, "Program", joined, kRegMultiSz);
        set(key, "Timeout", std::to_string(d.timeout_seconds));
        break;
      }
    }
  }
}

}  // namespace

// These names are stored in the registry and in encoded destinations, and they open a destination
// line; changing one makes texts written earlier unreadable.
const char* KindName(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::kFolder:
      return "folder";
    case DestinationKind::kMail:
      return "mail";
    case DestinationKind::kPrinter:
      return "printer";
    case DestinationKind::kProgram:
      return "program";
  }
  return "";
}

// Returns what is wrong with a glob pattern, or "" if it can be used. Positions in the messages
// count from 1. The empty pattern passes, and PatternMatches lets it match everything.
std::string PatternProblem(const std::string& pattern) {
  if (pattern.size() > kMaxPattern)
    return "it is longer than 200 characters";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c < 0x20)
      return "it holds a control character at position " + std::to_string(i + 1);
    // A "]" that closes a set is not seen here, since the set is skipped as a whole below; one
    // that gets here stands alone.
    if (c == ']')
      return "\"]\" at position " + std::to_string(i + 1) + " closes no \"[\"";
    if (c != '[')
      continue;
    size_t p = i + 1;
    if (p < pattern.size() && pattern[p] == '!')
      ++p;
    const size_t set_start = p;
    bool first = true;
    while (p < pattern.size() && (pattern[p] != ']' || first)) {
      first = false;
      if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
        // A range such as "9-0" could match no character, so it is reported instead of silently
        // never matching.
        if (pattern[p + 2] < pattern[p])
          return "the range \"" + pattern.substr(p, 3) + "\" runs backwards";
        p += 2;
      }
      ++p;
    }
    // "[]" ends here as well: its "]" counts as a member, and then no closing one follows.
    if (p >= pattern.size())
      return "\"[\" at position " + std::to_string(i + 1) + " is not closed";
    if (p == set_start)
      return "\"[]\" at position " + std::to_string(i + 1) + " is an empty set";
    // i now stands on the closing "]", and the loop's ++i steps past it.
    i = p;
  }
  return "";
}

// Matches the whole text, case included, not a part of it: "*" stands for any run of characters,
// even none, "?" for one character and [...] for one out of a set. The pattern should have passed
// PatternProblem.
bool PatternMatches(const std::string& pattern, const std::string& text) {
  if (pattern.empty())
    return true;
  // Iterative glob matching with one backtrack point: linear in practice,
  // never exponential.
  size_t p = 0, t = 0, star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A newer star replaces the older one as the point to return to. That loses no match,
      // because whatever the earlier star would take on top can be taken by the later one.
      star = p++;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      // Works on a copy of p, since SetMatches moves its position even when the character does not
      // fit.
      size_t next = p;
      bool ok = false;
      if (pattern[p] == '?') {
        ok = true;
        next = p + 1;
      } else if (pattern[p] == '[') {
        ok = SetMatches(pattern, next, text[t]);
      } else {
        ok = pattern[p] == text[t];
        next = p + 1;
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    // Reached on a mismatch and also when the pattern is used up with text left over, as for "ab"
    // against "abc". With no star to widen, the match has failed.
    if (star == std::string::npos)
      return false;
    // Lets the star take one more character and tries again behind it. For "*12" against "1112"
    // the tries begin at text positions 0, 1 and 2, and the third one matches to the end.
    p = star + 1;
    t = ++star_text;
  }
  // The text is used up; stars that remain can match nothing, but any other pattern character left
  // over means failure.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

namespace {
// Minutes of "HH:MM", or -1.
int Minutes(const std::string& text) {
  if (text.size() != 5 || text[2] != ':' || !isdigit(static_cast<unsigned char>(text[0])) ||
      !isdigit(static_cast<unsigned char>(text[1])) ||
      !isdigit(static_cast<unsigned char>(text[3])) ||
      !isdigit(static_cast<unsigned char>(text[4])))
    return -1;
  int hours = (text[0] - '0') * 10 + (text[1] - '0');
  int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  // 24:00 is allowed, as 1440, so that a span can run to the end of the day: "00:00-24:00" covers
  // all of it.
  if (hours > 24 || minutes > 59 || (hours == 24 && minutes != 0))
    return -1;
  return hours * 60 + minutes;
}
}  // namespace

// Returns "" for usable hours; empty hours mean no limit on the time.
std::string HoursProblem(const std::string& hours) {
  if (hours.empty())
    return "";
  const size_t dash = hours.find('-');
  if (dash == std::string::npos || Minutes(hours.substr(0, dash)) < 0 ||
      Minutes(hours.substr(dash + 1)) < 0)
    return "\"" + hours + "\" is not of the form HH:MM-HH:MM (for example 08:00-18:00)";
  // RuleMatches treats a start that is not before the end as a span over midnight, so
  // "08:00-08:00" would match at every minute of the day.
  if (Minutes(hours.substr(0, dash)) == Minutes(hours.substr(dash + 1)))
    return "\"" + hours + "\" is an empty span of time";
  return "";
}

// Returns the first problem found, worded with the rule's name, or "". It runs both on loading and
// on saving, so a stricter test here also drops stored rules that used to load.
std::string RuleProblem(const RoutingRule& rule) {
  const std::string shown =
      rule.name.empty() ? std::string("a rule") : "rule \"" + rule.name + "\"";
  const std::pair<const char*, const std::string*> patterns[] = {
      {"called number", &rule.called_number}, {"line", &rule.line}, {"sender ID", &rule.sender_id}};
  for (const auto& [field, pattern] : patterns)
    if (std::string why = PatternProblem(*pattern); !why.empty())
      return shown + ": the " + field + " pattern \"" + *pattern + "\" is not valid: " + why;
  if (std::string why = HoursProblem(rule.hours); !why.empty())
    return shown + ": the hours " + why;
  if (rule.destinations.empty())
    return shown + ": it names no destination";
  for (size_t i = 0; i < rule.destinations.size(); ++i) {
    std::string why;
    if (!ValidDestination(rule.destinations[i], why))
      return shown + ", destination " + std::to_string(i + 1) + ": " + why;
  }
  return "";
}

// All three patterns and the hours must fit. The cheap test for empty hours comes before the span
// is taken apart.
bool RuleMatches(const RoutingRule& rule, const RouteQuery& query) {
  if (!PatternMatches(rule.called_number, query.called_number) ||
      !PatternMatches(rule.line, query.line) || !PatternMatches(rule.sender_id, query.sender_id))
    return false;
  if (rule.hours.empty())
    return true;
  const size_t dash = rule.hours.find('-');
  const int from = Minutes(rule.hours.substr(0, dash));
  const int to = Minutes(rule.hours.substr(dash + 1));
  if (from < 0 || to < 0)
    return false;
  // The start belongs to the span and the end does not. "08:00-18:00" is 480 to 1079;
  // "22:00-06:00" runs over midnight, so 23:00 (1380) fits by the first half and 05:59 (359) by
  // the second, while 06:00 (360) is outside.
  return from < to ? query.minute_of_day >= from && query.minute_of_day < to
                   : query.minute_of_day >= from || query.minute_of_day < to;
}

// Order decides: a general rule placed before a special one hides it. The result points into
// `table`, so it must not outlive the table or a change to it; null means that no rule fits and
// there is no default.
const RoutingRule* SelectRule(const RoutingTable& table, const RouteQuery& query) {
  for (const RoutingRule& rule : table.rules)
    if (RuleMatches(rule, query))
      return &rule;
  return table.default_rule ? &*table.default_rule : nullptr;
}

// Reads every rule it can use. A rule with a problem is left out and, if `problems` is given,
// described there, while the others keep their order. Faxes the dropped rule would have taken then
// go on to later rules or the default.
RoutingTable LoadRoutingTable(std::vector<std::string>* problems) {
  RoutingTable table;
  std::string error;
  auto tree = RegListTree(RegRoot::kLocalMachine, RoutingKey(), &error);
  if (!tree)
    return table;
  const std::string rules_key = RoutingKey() + "\\Rules";
  // The number in the key name is the rule's rank, and the map puts the rules in that order
  // however the registry lists them.
  std::map<int, std::string> rule_paths;
  for (const RegKeyListing& key : *tree) {
    if (key.path.size() <= rules_key.size() + 1 ||
        !SameName(key.path.substr(0, rules_key.size() + 1), rules_key + "\\"))
      continue;
    const std::string tail = key.path.substr(rules_key.size() + 1);
    // Deeper keys, such as "Rules\001\1", are destinations; ReadRule picks them up from the same
    // listing.
    if (tail.find('\\') == std::string::npos && !tail.empty() && tail.size() <= 4 &&
        tail.find_first_not_of("0123456789") == std::string::npos)
      rule_paths[std::stoi(tail)] = key.path;
  }
  auto take = [&](const std::string& path, bool is_default) -> std::optional<RoutingRule> {
    try {
      RoutingRule rule = ReadRule(*tree, path);
      // Gives messages a name to show; a name that was stored is kept.
      if (is_default && rule.name.empty())
        rule.name = "Default";
      if (std::string why = RuleProblem(rule); !why.empty()) {
        if (problems != nullptr)
          problems->push_back(why);
        return std::nullopt;
      }
      return rule;
    } catch (const std::exception& failure) {
      // One unreadable rule must not stop the loading of the rest, so the exception ends here as a
      // line of text.
      if (problems != nullptr)
        problems->push_back(path + ": " + failure.what());
      return std::nullopt;
    }
  };
  for (const auto& [order, path] : rule_paths)
    if (auto rule = take(path, false))
      table.rules.push_back(std::move(*rule));
  for (const RegKeyListing& key : *tree)
    if (SameName(key.path, RoutingKey() + "\\Default")) {
      table.default_rule = take(key.path, true);
      break;
    }
  return table;
}

// Returns "" once the table is stored, else the reason. All rules are checked before any change is
// built, so an invalid table leaves the stored one untouched.
std::string SaveRoutingTable(const RoutingTable& table) {
  if (table.rules.size() > kMaxRules)
    return "at most 999 rules can be kept";
  for (const RoutingRule& rule : table.rules)
    if (std::string why = RuleProblem(rule); !why.empty())
      return why;
  if (table.default_rule)
    if (std::string why = RuleProblem(*table.default_rule); !why.empty())
      return "the default rule: " + why;
  std::vector<RegChange> changes;
  const std::string rules_key = RoutingKey() + "\\Rules";
  const std::string default_key = RoutingKey() + "\\Default";
  // Both trees are deleted before they are written anew. Otherwise, saving three rules over five
  // would leave 004 and 005 in force, and a removed default rule would live on.
  changes.push_back({RegChange::kDeleteTree, RegRoot::kLocalMachine, rules_key, "", kRegSz, ""});
  changes.push_back({RegChange::kDeleteTree, RegRoot::kLocalMachine, default_key, "", kRegSz, ""});
  changes.push_back({RegChange::kCreateKey, RegRoot::kLocalMachine, rules_key, "", kRegSz, ""});
  for (size_t i = 0; i < table.rules.size(); ++i) {
    char number[24];
    // The rule's place in the list becomes its key, so the first rule is "001" and loading
    // restores the order.
    std::snprintf(number, sizeof number, "%03zu", i + 1);
    AddRuleChanges(changes, rules_key + "\\" + number, table.rules[i], true);
  }
  if (table.default_rule)
    AddRuleChanges(changes, default_key, *table.default_rule, false);
  std::string error;
  // All changes go over in a single call, in the order they were added, with the deletions ahead
  // of the new keys.
  if (!RegApply(changes, &error))
    return "cannot store the routing rules: " + error;
  return "";
}

// Writes all fields whatever the kind, one "key=value" per line, with each program argument on its
// own "arg" line in order. Keys need no escaping, as they are fixed words without "=".
std::string EncodeDestination(const Destination& d) {
  std::string text = std::string("kind=") + KindName(d.kind) + "\n";
  auto add = [&](const char* key, const std::string& value) {
    text += std::string(key) + "=" + Escape(value) + "\n";
  };
  add("folder", d.folder);
  add("formats", d.formats);
  add("file_name", d.file_name);
  add("recipient", d.recipient);
  add("from", d.from);
  add("subject", d.subject);
  add("body", d.body);
  add("printer", d.printer);
  for (const std::string& arg : d.program)
    add("arg", arg);
  add("timeout", std::to_string(d.timeout_seconds));
  return text;
}

Destination DecodeDestination(const std::string& text) {
  Destination d;
  // The "arg" lines are appended one by one, so the list has to start empty to equal the one that
  // was encoded.
  d.program.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The first "=" ends the key, so a value may itself contain "=". Lines without one are
    // skipped, as are unknown keys.
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Unescape(line.substr(eq + 1));
    if (key == "kind")
      d.kind = KindFromName(value).value_or(DestinationKind::kFolder);
    else if (key == "folder")
      d.folder = value;
    else if (key == "formats")
      d.formats = value;
    else if (key == "file_name")
      d.file_name = value;
    else if (key == "recipient")
      d.recipient = value;
    else if (key == "from")
      d.from = value;
    else if (key == "subject")
      d.subject = value;
    else if (key == "body")
      d.body = value;
    else if (key == "printer")
      d.printer = value;
    else if (key == "arg")
      d.program.push_back(value);
    else if (key == "timeout")
      d.timeout_seconds = std::atoi(value.c_str());
  }
  return d;
}

std::string DescribeDestination(const Destination& d) {
  switch (d.kind) {
    case DestinationKind::kFolder:
      return "folder " + d.folder + " (" + d.formats + ")";
    case DestinationKind::kMail:
      return "mail to " + d.recipient;
    case DestinationKind::kPrinter:
      return "printer " + d.printer;
    case DestinationKind::kProgram:
      return "program " + (d.program.empty() ? std::string() : d.program[0]);
  }
  return "";
}

// Writes the form that ParseDestinationLine reads, with the kind's main field first. In values ";"
// and the backslash get a backslash in front, so the subject "a;b" becomes "a\;b" and is not split
// in two.
std::string DestinationLine(const Destination& d) {
  auto quoted = [](const std::string& value) {
    std::string out;
    for (char c : value) {
      if (c == ';' || c == '\\')
        out += '\\';
      out += c;
    }
    return out;
  };
  switch (d.kind) {
    case DestinationKind::kFolder:
      return "folder=" + quoted(d.folder) + "; formats=" + quoted(d.formats) +
             "; name=" + quoted(d.file_name);
    case DestinationKind::kMail: {
      std::string line = "mail=" + quoted(d.recipient);
      if (!d.from.empty())
        line += "; from=" + quoted(d.from);
      return line + "; subject=" + quoted(d.subject) + "; body=" + quoted(d.body);
    }
    case DestinationKind::kPrinter:
      return "printer=" + quoted(d.printer);
    case DestinationKind::kProgram: {
      std::string line = "program=" + quoted(d.program.empty() ? "" : d.program[0]);
      for (size_t i = 1; i < d.program.size(); ++i)
        line += "; arg=" + quoted(d.program[i]);
      return line + "; timeout=" + std::to_string(d.timeout_seconds);
    }
  }
  return "";
}

// Reads one destination from a line. `problem`, if given, is set in every case, to "" on success;
// after a failure the returned destination is only partly filled. Values are not judged here, so a
// relative folder passes until RuleProblem sees it.
Destination ParseDestinationLine(const std::string& line, std::string* problem) {
  std::vector<std::pair<std::string, std::string>> items;
  std::string item;
  auto flush = [&] {
    const size_t eq = item.find('=');
    std::string key = eq == std::string::npos ? item : item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    auto trim = [](std::string& text) {
      const size_t first = text.find_first_not_of(" \t");
      text = first == std::string::npos
                 ? ""
                 : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    trim(key);
    trim(value);
    // Items with neither key nor value are dropped, so a closing ";" or a doubled one does no
    // harm.
    if (!key.empty() || !value.empty())
      items.emplace_back(key, value);
    item.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // The character after a backslash is taken as it is, which keeps a quoted ";" inside its
      // item.
      item += line[++i];
    } else if (line[i] == ';') {
      flush();
    } else {
      item += line[i];
    }
  }
  // The last item has no ";" behind it, so it must be flushed here.
  flush();
  Destination d;
  std::string why;
  if (items.empty()) {
    why = "the line is empty";
  } else if (auto kind = KindFromName(items[0].first)) {
    d.kind = *kind;
    d.program.clear();
    switch (d.kind) {
      case DestinationKind::kFolder:
        d.folder = items[0].second;
        break;
      case DestinationKind::kMail:
        d.recipient = items[0].second;
        break;
      case DestinationKind::kPrinter:
        d.printer = items[0].second;
        break;
      case DestinationKind::kProgram:
        d.program.push_back(items[0].second);
        break;
    }
    // Each key counts only for its own kind, so "subject" on a printer line is reported. The loop
    // stops at the first problem, and a key given twice keeps its last value, except "arg", which
    // adds up.
    for (size_t i = 1; i < items.size() && why.empty(); ++i) {
      const auto& [key, value] = items[i];
      if (d.kind == DestinationKind::kFolder && SameName(key, "formats"))
        d.formats = value;
      else if (d.kind == DestinationKind::kFolder && SameName(key, "name"))
        d.file_name = value;
      else if (d.kind == DestinationKind::kMail && SameName(key, "from"))
        d.from = value;
      else if (d.kind == DestinationKind::kMail && SameName(key, "subject"))
        d.subject = value;
      else if (d.kind == DestinationKind::kMail && SameName(key, "body"))
        d.body = value;
      else if (d.kind == DestinationKind::kProgram && SameName(key, "arg"))
        d.program.push_back(value);
      else if (d.kind == DestinationKind::kProgram && SameName(key, "timeout") && !value.empty() &&
               value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos)
        d.timeout_seconds = std::stoi(value);
      else
        why = "\"" + key + "\" is not a setting of a " + KindName(d.kind) + " destination";
    }
  } else {
    why = "a destination starts with folder=, mail=, printer= or program=, not \"" +
          items[0].first + "=\"";
  }
  if (problem != nullptr)
    *problem = why;
  return d;
}

}  // namespace telquin::inbound
