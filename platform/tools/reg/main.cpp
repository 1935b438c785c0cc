// reg: reads and changes a machine's registry.
//   reg [--machine NAME] query KEY [VALUE]         a value, or all values of KEY
//   reg [--machine NAME] list KEY                  subkeys, then values
//   reg [--machine NAME] add KEY [VALUE TYPE DATA...]
//   reg [--machine NAME] delete KEY [VALUE]        a value, or KEY with all its subkeys
//   reg [--machine NAME] export [KEY]              KEY (default: all) and its subtree as text
// KEY is a path below HKEY_LOCAL_MACHINE ("HKLM\" or "HKEY_LOCAL_MACHINE\" in front is allowed).
// TYPE is REG_SZ, REG_EXPAND_SZ, REG_DWORD (decimal or 0x hex), REG_BINARY (hex bytes) or
// REG_MULTI_SZ (one argument per string). The default value is named "(default)".
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"

using namespace plat;

namespace {

// Runs one registry command against the local machine or one named with --machine. main reduces
// the key argument to a path below HKEY_LOCAL_MACHINE, connects to that root and passes the root
// handle to the command. The commands open keys through the owning Key class, read whole keys with
// values_of and subkeys_of, and leave conversion between stored bytes and text to format_data and
// parse_data. API error codes travel up as LONG and become messages in the command or in main.
// Exit codes are 0 for success, 1 for a failed operation and 2 for most usage errors.
constexpr const char* kDefaultName = "(default)";

void help(FILE* out) {
  std::fprintf(out,
               "usage: reg [--machine NAME] query KEY [VALUE]\n"
               "       reg [--machine NAME] list KEY\n"
               "       reg [--machine NAME] add KEY [VALUE TYPE DATA...]\n"
               "       reg [--machine NAME] delete KEY [VALUE]\n"
               "       reg [--machine NAME] export [KEY]\n");
}

// Without a problem: the full usage. With one: a one-line error.
int usage(const std::string& problem = {}) {
  if (!problem.empty()) {
    std::fprintf(stderr, "reg: %s (see reg --help)\n", problem.c_str());
    return 2;
  }
  help(stderr);
  return 2;
}

// Covers the codes worth a phrase of their own. Others read "failed", and the number printed
// beside the text by fail still tells them apart.
const char* error_text(LONG error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_BAD_NETPATH: return "no such machine";
    case ERROR_BUSY: return "registry busy";
    case ERROR_KEY_DELETED: return "key was deleted";
    default: return "failed";
  }
}

// For errors from the registry API, with code and text. The overload below is for problems found
// in the arguments, where there is no code to show.
int fail(const std::string& what, LONG error) {
  std::fprintf(stderr, "reg: %s: error %d (%s)\n", what.c_str(), error, error_text(error));
  return 1;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "reg: %s\n", message.c_str());
  return 1;
}

// "HKLM\A\B" -> "A\B".
std::string key_path(std::string path) {
  for (const char* prefix : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
    std::size_t n = std::strlen(prefix);
    // The prefix counts only as a whole path component, in any letter case: "hklm\Software\"
    // becomes "Software", while "HKLMX\A" is left alone. "HKLM" by itself becomes the empty path,
    // which stands for the root key.
    if (path.size() >= n && names::iequals(std::string_view(path).substr(0, n), prefix) &&
        (path.size() == n || path[n] == '\\')) {
      path.erase(0, n);
      // At most one prefix is removed, so a subkey that is itself called HKLM can still be reached
      // as "HKLM\HKLM".
      break;
    }
  }
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// The inverse of key_path for output: an empty path shows as the bare root name, without a
// trailing backslash.
std::string display_key(const std::string& path) {
  return path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + path;
}

// The registry stores a key's default value under the empty name. The match is exact, so
// "(Default)" is taken as an ordinary name.
std::string value_name(const std::string& arg) { return arg == kDefaultName ? std::string() : arg; }

// ---- open keys ----

class Key {
 public:
  Key() = default;
  explicit Key(HKEY k) : key_(k) {}
  // Clearing the source keeps two objects from closing the same handle. Declaring the moves also
  // rules out copying.
  Key(Key&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  Key& operator=(Key&& o) noexcept {
    // The swap hands the old handle to the source object, whose destructor closes it.
    std::swap(key_, o.key_);
    return *this;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // For API calls that return a handle. Use it on an empty Key only, since a handle already held
  // would be overwritten without being closed.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// ---- values as text ----

const char* type_name(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    // A null result means the type has no name here; the printing code then shows its number.
    default: return nullptr;
  }
}

std::optional<DWORD> type_from_name(const std::string& name) {
  // The list may hold only types that type_name knows, because its result goes straight into the
  // comparison.
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ})
    if (names::iequals(name, type_name(t))) return t;
  return std::nullopt;
}

// Quoted, with control characters, quotes and backslashes escaped, so every line stays one line.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those from 0x80 up, such as UTF-8 sequences, are copied as
  // they are. As negative chars they would pass the < 0x20 test and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string hex_bytes(const std::vector<BYTE>& data) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char hex[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
    out += hex;
  }
  return out;
}

// Data that does not fit its type is shown as hex instead of being refused, so damaged or unusual
// values can still be inspected.
std::string format_data(DWORD type, const std::vector<BYTE>& data) {
  const char* text = reinterpret_cast<const char*>(data.data());
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string_view s(text, data.size());
      // Stored strings normally end in a zero, but nothing forces them to. The view is bounded by
      // the data size and cut at the first zero, if there is one.
      if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
      return quote_text(s);
    }
    case REG_DWORD:
      // A REG_DWORD of any other length drops to the hex form below. A value of 300 prints as
      // "0x0000012c (300)".
      if (data.size() == 4) {
        DWORD v;
        std::memcpy(&v, data.data(), 4);
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08x (%u)", v, v);
        return buf;
      }
      break;
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t i = 0;
      while (i < data.size()) {
        // strnlen keeps the scan inside the data when the last string lacks its zero. The bytes 41
        // 00 42 00 00 print as "A", "B"; the empty string at the end stops the loop.
        std::size_t len = strnlen(text + i, data.size() - i);
        if (len == 0) break;
        if (!out.empty()) out += ", ";
        out += quote_text(std::string_view(text + i, len));
        i += len + 1;
      }
      return out;
    }
    default: break;
  }
  return hex_bytes(data);
}

// Turns the arguments after the type into stored bytes; nullopt means that they do not fit the
// type. The caller checks this before touching the registry.
std::optional<std::vector<BYTE>> parse_data(DWORD type, const std::vector<std::string>& args) {
  std::vector<BYTE> out;
  // Puts words split by the shell back together with one space between them, so unquoted text and
  // spaced hex bytes both work.
  auto join = [&] {
    std::string all;
    for (std::size_t i = 0; i < args.size(); ++i) all += (i ? " " : "") + args[i];
    return all;
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string text = join();
      out.assign(text.begin(), text.end());
      out.push_back(0);
      return out;
    }
    case REG_DWORD: {
      if (args.size() != 1 || args[0].empty()) return std::nullopt;
      // strtoull sets errno on overflow but never clears it, so an old error would otherwise count
      // as this one's.
      errno = 0;
      char* end = nullptr;
      unsigned long long v = std::strtoull(args[0].c_str(), &end, 0);
      // *end catches text after the number, as in "12x". The 64-bit result makes 0x100000000
      // visible as too large. The minus sign needs its own test because strtoull accepts it and
      // wraps the value around.
      if (errno || *end || v > 0xFFFFFFFFull || args[0][0] == '-') return std::nullopt;
      DWORD d = static_cast<DWORD>(v);
      out.resize(4);
      std::memcpy(out.data(), &d, 4);
      return out;
    }
    case REG_MULTI_SZ:
      for (const auto& s : args) {
        if (s.empty()) return std::nullopt;  // an empty string would end the list
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
      }
      // With no arguments this is the only byte written, giving an empty list.
      out.push_back(0);
      return out;
    // REG_BINARY and REG_NONE take hex digits, with spaces and commas ignored: "01 ab,ff" gives
    // three bytes. No digits at all give a value of length zero.
    default: {
      std::string hex;
      for (char c : join())
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ',') hex += c;
      if (hex.size() % 2) return std::nullopt;
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Both digits are checked first because stoi would accept a sign, as in "+1", and throws
        // when it finds no number.
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
          return std::nullopt;
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      return out;
    }
  }
}

// ---- reading ----

struct Entry {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Reads all values of a key, names and data together. The result is complete only when
// ERROR_SUCCESS is returned; after an error the vector may hold part of the list.
LONG values_of(HKEY key, std::vector<Entry>* out) {
  // A value that grows between the size query and the read gives 234; the read starts over.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Drops what an earlier attempt collected, so that a restart does not list values twice.
    out->clear();
    DWORD max_name = 0, max_data = 0;
    LONG rc = RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &max_name, &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (DWORD i = 0;; ++i) {
      // The reported maximum leaves out the terminating zero, hence the extra character.
      std::vector<char> name(max_name + 1);
      Entry e;
      e.data.resize(max_data);
      // Both are in-out arguments: buffer sizes going in, actual lengths coming back. They must be
      // set afresh for each value.
      DWORD chars = static_cast<DWORD>(name.size()), size = static_cast<DWORD>(e.data.size());
      rc = RegEnumValue(key, i, name.data(), &chars, nullptr, &e.type, e.data.data(), &size);
      if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (rc != ERROR_SUCCESS) break;
      e.name.assign(name.data(), chars);
      // The buffer was sized for the key's largest value, so it is cut to what this one really
      // holds.
      e.data.resize(size);
      out->push_back(std::move(e));
    }
    // Only ERROR_MORE_DATA earns another attempt, and after five of them it is returned to the
    // caller.
    if (rc != ERROR_MORE_DATA) return rc;
  }
  return ERROR_MORE_DATA;
}

// Adds names to the vector without clearing it, so callers pass an empty one.
LONG subkeys_of(HKEY key, std::vector<std::string>* out) {
  // A key name has at most 255 characters, plus the terminating zero.
  char name[256];
  for (DWORD i = 0;; ++i) {
    LONG rc = RegEnumKey(key, i, name, sizeof name);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out->push_back(name);
  }
}

void print_value(const Entry& e) {
  std::printf("    %s    %s    %s\n", e.name.empty() ? kDefaultName : e.name.c_str(),
              type_name(e.type) ? type_name(e.type) : std::to_string(e.type).c_str(),
              format_data(e.type, e.data).c_str());
}

// ---- commands ----

int query(HKEY root, const std::string& path, const std::optional<std::string>& value) {
  Key key;
  if (LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, key.out()))
    return fail("cannot open " + display_key(path), rc);
  std::vector<Entry> entries;
  if (value) {
    // The value is looked for among the key's values so that it shows with its stored spelling.
    std::vector<Entry> all;
    if (LONG rc = values_of(key.get(), &all)) return fail("cannot read " + display_key(path), rc);
    // "(default)" becomes the empty name here, and the comparison below ignores letter case.
    std::string wanted = value_name(*value);
    for (auto& e : all)
      if (names::iequals(e.name, wanted)) entries.push_back(std::move(e));
    if (entries.empty())
      return fail("cannot read " + display_key(path) + " value " + *value, ERROR_FILE_NOT_FOUND);
  } else if (LONG rc = values_of(key.get(), &entries)) {
    return fail("cannot read " + display_key(path), rc);
  }
  std::printf("%s\n", display_key(path).c_str());
  for (const auto& e : entries) print_value(e);
  return 0;
}

int list(HKEY root, const std::string& path) {
  Key key;
  if (LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, key.out()))
    return fail("cannot open " + display_key(path), rc);
  std::vector<std::string> subkeys;
  std::vector<Entry> entries;
  if (LONG rc = subkeys_of(key.get(), &subkeys)) return fail("cannot list " + display_key(path), rc);
  if (LONG rc = values_of(key.get(), &entries)) return fail("cannot list " + display_key(path), rc);
  // Printed only after both reads have succeeded, so a failure never leaves half a listing on
  // stdout.
  std::printf("%s\n", display_key(path).c_str());
  for (const auto& s : subkeys) std::printf("    %s\\\n", s.c_str());
  for (const auto& e : entries) print_value(e);
  return 0;
}

// `rest` holds the value name, the type and then the data words. When it is empty, only the key is
// created.
int add(HKEY root, const std::string& path, const std::vector<std::string>& rest) {
  if (!rest.empty() && rest.size() < 2) return usage("add needs a type after the value name");
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
  if (!rest.empty()) {
    auto t = type_from_name(rest[1]);
    if (!t) return fail("unknown type " + rest[1]);
    type = *t;
    // Type and data are settled before the key is created, so a mistake in them leaves the
    // registry untouched. Without data words, REG_SZ stores an empty string and REG_DWORD is
    // refused.
    auto parsed = parse_data(type, std::vector<std::string>(rest.begin() + 2, rest.end()));
    if (!parsed) return fail("data does not fit type " + rest[1]);
    data = std::move(*parsed);
  }
  Key key;
  // Opens the key if it exists and creates it otherwise. The access asked for is just what the
  // next step needs: setting a value, or nothing beyond the key itself.
  if (LONG rc = RegCreateKeyEx(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               rest.empty() ? KEY_CREATE_SUB_KEY : KEY_SET_VALUE, nullptr, key.out(), nullptr))
    return fail("cannot create " + display_key(path), rc);
  if (rest.empty()) return 0;
  std::string name = value_name(rest[0]);
  if (LONG rc = RegSetValueEx(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())))
    return fail("cannot write " + display_key(path) + " value " + rest[0], rc);
  return 0;
}

// RegDeleteKey removes leaf keys only, so the subtree goes first.
LONG delete_tree(HKEY parent, const std::string& sub) {
  {
    // The inner block makes the destructor close this handle before RegDeleteKey removes the key.
    Key key;
    if (LONG rc = RegOpenKeyEx(parent, sub.c_str(), 0, KEY_READ, key.out())) return rc;
    std::vector<std::string> children;
    // All names are collected before anything is deleted, since removing subkeys during an
    // enumeration by index would shift the rest and skip some. An error part way leaves the
    // subkeys already deleted gone.
    if (LONG rc = subkeys_of(key.get(), &children)) return rc;
    for (const auto& child : children)
      if (LONG rc = delete_tree(key.get(), child)) return rc;
  }
  return RegDeleteKey(parent, sub.c_str());
}

int remove(HKEY root, const std::string& path, const std::optional<std::string>& value) {
  if (value) {
    Key key;
    if (LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_SET_VALUE, key.out()))
      return fail("cannot open " + display_key(path), rc);
    if (LONG rc = RegDeleteValue(key.get(), value_name(*value).c_str()))
      return fail("cannot delete " + display_key(path) + " value " + *value, rc);
    return 0;
  }
  // An empty path means the root key, as when the user types just "HKLM". Deleting a value
  // directly under the root is still allowed, because that branch has returned by now.
  if (path.empty()) return fail("refusing to delete HKEY_LOCAL_MACHINE itself");
  if (LONG rc = delete_tree(root, path)) return fail("cannot delete " + display_key(path), rc);
  return 0;
}

// `sub` is what gets opened relative to `parent`, while `path` is the full path for the heading;
// the two are equal only at the top. A key is printed before its subkeys, and its handle stays
// open while they are visited.
LONG export_tree(HKEY parent, const std::string& sub, const std::string& path) {
  Key key;
  if (LONG rc = RegOpenKeyEx(parent, sub.c_str(), 0, KEY_READ, key.out())) return rc;
  std::vector<Entry> entries;
  std::vector<std::string> children;
  if (LONG rc = values_of(key.get(), &entries)) return rc;
  if (LONG rc = subkeys_of(key.get(), &children)) return rc;
  // This key has been read in full by now, but a failure further down comes after the output of
  // the keys before it.
  std::printf("[%s]\n", display_key(path).c_str());
  for (const auto& e : entries) {
    const char* t = type_name(e.type);
    // The default value is printed without quotes, which sets it apart from a value actually named
    // "(default)". A typical line is "Bias" = REG_DWORD 0x0000012c (300).
    std::printf("%s = %s %s\n", e.name.empty() ? kDefaultName : quote_text(e.name).c_str(),
                t ? t : std::to_string(e.type).c_str(), format_data(e.type, e.data).c_str());
  }
  std::printf("\n");
  for (const auto& child : children)
    if (LONG rc = export_tree(key.get(), child, path.empty() ? child : path + "\\" + child)) return rc;
  return ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> machine_name;
  // The machine option is recognised only in front of the command. Removing it here puts the
  // command at index 0 for everything that follows.
  if (args.size() >= 2 && (args[0] == "--machine" || args[0] == "-m")) {
    machine_name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  if (args[0] == "--help" || args[0] == "-h") return (help(stdout), 0);
  const std::string command = args[0];
  const std::vector<std::string> commands{"query", "list", "add", "delete", "export"};
  if (std::find(commands.begin(), commands.end(), command) == commands.end())
    return usage("unknown command " + command);
  if (command == "export" && args.size() > 2) return usage("export takes at most one key");
  if (command != "export" && args.size() < 2) return usage(command + " needs a key");
  std::string path = key_path(args.size() > 1 ? args[1] : "");
  // The min matters for export without a key: args then has one element, and starting at index 2
  // would run past the end.
  std::vector<std::string> rest(args.begin() + std::min<std::size_t>(2, args.size()), args.end());
  std::optional<std::string> value;
  // Meaningful for query and delete only; add reads `rest` itself.
  if (!rest.empty()) value = rest[0];

  Key root;
  // A null name selects the local machine. `root` stays open until main returns, so the handle is
  // valid throughout the command.
  if (LONG rc = RegConnectRegistry(machine_name ? machine_name->c_str() : nullptr, HKEY_LOCAL_MACHINE, root.out()))
    return fail("cannot reach machine " + machine_name.value_or(machine::local_name()), rc);

  // A command with more arguments than it takes matches none of these tests and reaches the usage
  // error at the end.
  if (command == "query" && rest.size() <= 1) return query(root.get(), path, value);
  if (command == "list" && rest.empty()) return list(root.get(), path);
  if (command == "add") return add(root.get(), path, rest);
  if (command == "delete" && rest.size() <= 1) return remove(root.get(), path, value);
  if (command == "export") {
    if (LONG rc = export_tree(root.get(), path, path)) return fail("cannot export " + display_key(path), rc);
    return 0;
  }
  return usage("too many arguments for " + command);
}
