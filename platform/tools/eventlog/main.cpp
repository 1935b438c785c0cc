// eventlog: the event-log viewer and writer of a machine.
//
//   eventlog [--machine NAME] [list] [--machine NAME] [--json] [--from N]
//   eventlog report --source NAME --id ID [--category N] [--type T] [--machine NAME] [STRING...]
//   eventlog register --source NAME --file MODULE [--machine NAME]
//
// list prints every entry with its text, formatted from the message table of the module file
// registered for its source ("EventMessageFile"); the file is read, never loaded or run.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/eventlog.h"
#include "plat/machine.h"
#include "plat/message_table.h"

using namespace plat;

namespace {

// The parsed command line, shared by the three commands. The optional fields tell an option that
// was not given from one given with a zero or empty value; report() and register_source() check
// for the ones they require.
struct Options {
  std::string command = "list";
  std::optional<std::string> machine;
  bool json = false;
  DWORD from = 1;
  std::optional<std::string> source;
  std::optional<std::string> file;
  std::optional<DWORD> id;
  std::optional<WORD> type;
  WORD category = 0;
  std::vector<std::string> strings;
};

// Ends the tool with one message on stderr. Code 1 stands for an operation that failed, 2 for a
// command line that cannot be used.
[[noreturn]] void fail(const std::string& message, int code = 1) {
  std::cerr << "eventlog: " << message << "\n";
  std::exit(code);
}

[[noreturn]] void usage() {
  fail("usage: eventlog [list] [--machine NAME] [--json] [--from N] | report --source NAME --id ID "
       "[--category N] [--type error|warning|information] [--machine NAME] [STRING...] | register "
       "--source NAME --file MODULE [--machine NAME]",
       2);
}

// Gives the system's text followed by the number, as in "The data is invalid. (error 13)", or the
// number alone when there is no text. FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a
// pointer to a new buffer in text, hence the cast and the LocalFree; the width mask drops the
// message's own line breaks so that errors stay on one line.
std::string error_text(DWORD error) {
  char* text = nullptr;
  std::string out;
  if (FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                    nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr)) {
    out = text;
    LocalFree(text);
    out += " ";
  }
  return out + "(error " + std::to_string(error) + ")";
}

DWORD parse_number(const std::string& s, const char* what) {
  try {
    std::size_t used = 0;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal. The whole string must be
    // used up: "12x" stops after two of three characters and is refused. Input without digits or
    // beyond 64 bits throws, and also ends in the failure below.
    unsigned long long v = std::stoull(s, &used, 0);
    if (used == s.size() && v <= 0xFFFFFFFFull) return static_cast<DWORD>(v);
  } catch (...) {
  }
  fail(std::string("bad ") + what + " '" + s + "'", 2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  // The machine may come before the command too, as the other tools take it.
  while (i + 1 < argc && std::string(argv[i]) == "--machine") {
    o.machine = argv[i + 1];
    i += 2;
  }
  // A first word without a dash is the command; when an option comes first, the command stays
  // "list".
  if (i < argc && argv[i][0] != '-') o.command = argv[i++];
  if (o.command != "list" && o.command != "report" && o.command != "register") usage();
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop does not read it again
    // as an option. A value may therefore begin with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--machine") o.machine = value();
    else if (a == "--json") o.json = true;
    else if (a == "--from") o.from = parse_number(value(), "record number");
    else if (a == "--source") o.source = value();
    else if (a == "--file") o.file = value();
    else if (a == "--id") o.id = parse_number(value(), "id");
    else if (a == "--category") o.category = static_cast<WORD>(parse_number(value(), "category"));
    else if (a == "--type") {
      std::string t = value();
      if (t == "error") o.type = EVENTLOG_ERROR_TYPE;
      else if (t == "warning") o.type = EVENTLOG_WARNING_TYPE;
      else if (t == "information") o.type = EVENTLOG_INFORMATION_TYPE;
      else fail("bad type '" + t + "'", 2);
    } else if (a == "--help" || a == "-h") usage();
    else if (!a.empty() && a[0] == '-') fail("unknown option '" + a + "'", 2);
    else if (o.command == "report") o.strings.push_back(a);
    else usage();
  }
  return o;
}

const char* type_name(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    case EVENTLOG_SUCCESS: return "Success";
    default: return "Unknown";
  }
}

std::string hex_id(DWORD id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", id);
  return buf;
}

// Local time for the text listing; UTC with a trailing Z for JSON, so that the result does not
// depend on the reader's time zone.
std::string time_text(DWORD seconds, bool utc) {
  std::time_t t = seconds;
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The separator goes only between bytes: 01 and AB become "01 AB" with a space and "01AB" with an
// empty one.
std::string hex_bytes(const std::vector<BYTE>& data, const char* separator) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out += separator;
    out += buf;
  }
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters for the control character test below: as a signed char, a byte from
  // 0x80 up would be negative and count as less than 0x20. Such bytes are passed through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The message tables of the sources met so far (a source without one maps to nullopt).
class Descriptions {
 public:
  explicit Descriptions(std::string machine) : machine_(std::move(machine)) {}

  // The entry's text, or nullopt when the source's message file has none for it.
  std::optional<std::string> text(const eventlog::Record& r) {
    auto it = tables_.find(r.source);
    // Each source is loaded once, on its first entry. An empty list is stored too, so a source
    // without usable tables is not tried again and its damaged files are not reported for every
    // entry.
    if (it == tables_.end()) it = tables_.emplace(r.source, load(r.source)).first;
    for (const auto& table : it->second) {
      // The tables are searched in the order of the source's files, and the first one that knows
      // the id supplies the text.
      if (const std::string* t = table.find(r.event_id, 0, nullptr)) {
        std::string out = msgtable::format(*t, 0, msgtable::string_inserts(r.strings));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  // A damaged message file is named once on stderr; its source's entries are listed without texts.
  std::vector<msgtable::Table> load(const std::string& source) {
    // Failures do not stop the listing: a source without registered files gives an empty list, and
    // a file that cannot be read is left out while the others still count.
    std::vector<msgtable::Table> tables;
    auto files = eventlog::message_files(machine_.c_str(), source.c_str());
    if (!files) return tables;
    for (const auto& f : *files) {
      std::optional<msgtable::Table> table;
      DWORD error = ERROR_SUCCESS;
      try {
        table = msgtable::from_file(f);
        if (!table) error = GetLastError();
      } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (table) tables.push_back(std::move(*table));
      else if (error == ERROR_INVALID_DATA || error == ERROR_NOT_ENOUGH_MEMORY)
        std::cerr << "eventlog: the message file " << f << " of source " << source
                  << " is damaged: " << error_text(error) << "\n";
    }
    return tables;
  }
  std::string machine_;
  std::map<std::string, std::vector<msgtable::Table>> tables_;
};

// Stands in for the text when no table has the id, and includes the insertion strings so that the
// entry's details are not lost.
std::string missing_description(const eventlog::Record& r) {
  std::string out = "The description for Event ID ( " + hex_id(r.event_id) + " ) in Source ( " + r.source +
                    " ) could not be found.";
  if (!r.strings.empty()) {
    out += " It contains the following insertion string(s): ";
    for (std::size_t i = 0; i < r.strings.size(); ++i) out += (i ? ", " : "") + r.strings[i];
    out += ".";
  }
  return out;
}

void print_text(const eventlog::Record& r, const std::string& description) {
  std::cout << r.record_number << "  " << time_text(r.time_generated, false) << "  " << type_name(r.event_type)
            << "  " << r.source << "  id " << hex_id(r.event_id) << "  category " << r.category << "  computer "
            << r.computer << "\n";
  if (!r.strings.empty()) {
    std::cout << "    strings:";
    // Quoting the strings as in JSON keeps their borders visible and puts line breaks inside them
    // as escapes on this one line.
    for (const auto& s : r.strings) std::cout << " " << json_string(s);
    std::cout << "\n";
  }
  if (!r.data.empty()) std::cout << "    data: " << hex_bytes(r.data, " ") << "\n";
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) {
    // Message texts may end their lines in CR LF; getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << "    " << line << "\n";
  }
}

// Writes one array element with its separator in front: the opening bracket for the first record,
// a comma for later ones. No comma is left over after the last record, and list() has to close the
// array.
void print_json(const eventlog::Record& r, const std::string& description, bool found, bool first) {
  std::cout << (first ? "[\n" : ",\n") << "{\"record\":" << r.record_number
            << ",\"time_generated\":" << r.time_generated << ",\"time_written\":" << r.time_written
            << ",\"time\":" << json_string(time_text(r.time_generated, true))
            << ",\"type\":" << json_string(type_name(r.event_type)) << ",\"type_code\":" << r.event_type
            << ",\"source\":" << json_string(r.source) << ",\"id\":" << r.event_id
            << ",\"id_hex\":" << json_string(hex_id(r.event_id)) << ",\"category\":" << r.category
            << ",\"computer\":" << json_string(r.computer) << ",\"strings\":[";
  for (std::size_t i = 0; i < r.strings.size(); ++i) std::cout << (i ? "," : "") << json_string(r.strings[i]);
  std::cout << "],\"data\":" << json_string(hex_bytes(r.data, "")) << ",\"description\":" << json_string(description)
            << ",\"description_found\":" << (found ? "true" : "false") << "}";
}

// The machine's name for messages and for Descriptions, with "." when none was given.
std::string machine_arg(const Options& o) { return o.machine ? *o.machine : "."; }

int list(const Options& o) {
  auto root = machine::root_of(o.machine ? o.machine->c_str() : nullptr);
  if (!root) fail("machine " + machine_arg(o) + ": " + error_text(GetLastError()));
  std::vector<eventlog::Record> records;
  // read_records returns an error code, with 0 for success, unlike root_of, whose failure is read
  // from GetLastError.
  if (DWORD err = eventlog::read_records(*root, o.from, &records)) fail("cannot read the log: " + error_text(err));
  Descriptions descriptions(machine_arg(o));
  bool first = true;
  for (const auto& r : records) {
    auto text = descriptions.text(r);
    std::string description = text ? *text : missing_description(r);
    if (o.json) print_json(r, description, text.has_value(), first);
    else print_text(r, description);
    first = false;
  }
  // Without records print_json has not run, so the whole empty array is written here; otherwise
  // only its end is due.
  if (o.json) std::cout << (first ? "[]\n" : "\n]\n");
  return 0;
}

int report(const Options& o) {
  if (!o.source || !o.id) usage();
  HANDLE source = RegisterEventSource(o.machine ? o.machine->c_str() : nullptr, o.source->c_str());
  if (!source) fail("machine " + machine_arg(o) + ": " + error_text(GetLastError()));
  // Without --type, the top two bits of the id decide, as they hold its severity: 0xC0000002 >> 30
  // is 3, an error, and 0x40000005 >> 30 is 1, information. A value of 2 gives a warning.
  WORD type = o.type ? *o.type
                     : (*o.id >> 30) == 3 ? EVENTLOG_ERROR_TYPE
                     : (*o.id >> 30) == 2 ? EVENTLOG_WARNING_TYPE
                                          : EVENTLOG_INFORMATION_TYPE;
  // These pointers refer to the text in o.strings, which has to stay unchanged until ReportEvent
  // returns.
  std::vector<const char*> strings;
  for (const auto& s : o.strings) strings.push_back(s.c_str());
  // The count is passed as a WORD, and a larger one would be cut off by the cast below.
  if (strings.size() > 0xFFFF) fail("too many strings", 2);
  if (!ReportEvent(source, type, o.category, *o.id, nullptr, static_cast<WORD>(strings.size()), 0,
                   strings.empty() ? nullptr : strings.data(), nullptr))
    fail("cannot write the entry: " + error_text(GetLastError()));
  DeregisterEventSource(source);
  return 0;
}

int register_source(const Options& o) {
  if (!o.source || !o.file) usage();
  if (DWORD err = eventlog::register_source(o.machine ? o.machine->c_str() : nullptr, o.source->c_str(),
                                            o.file->c_str()))
    fail("cannot register source " + *o.source + ": " + error_text(err));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // parse() lets only three commands through, so what is left after these two is "list".
  if (o.command == "report") return report(o);
  if (o.command == "register") return register_source(o);
  return list(o);
}
