/*
 * Turns script text into a flat, ordered list of registry actions and then plays that list against
 * the local machine. parse() takes joined lines from logical_lines, keeps a stack of open keys
 * ruled by indentation, and treats a line as a value when it has "=" outside quotes, else as a
 * key. Values get type and bytes from parse_data; keys pass absolute_key and valid_key_path. Each
 * action carries its full key path, so apply() needs no state from one action to the next. The
 * first mistake empties the list, which is what lets a caller write all of a script or none of it.
 */
#include "regini_script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "plat/errors.h"
#include "plat/names.h"
#include "plat/registry.h"

namespace regini {
namespace {

using plat::names::iequals;

// Number and indent come from the first physical line of a continued one.
struct Line {
  int number = 0;
  int indent = 0;
  std::string text;  // without indentation and trailing blanks
};

// "\r" counts as a blank because logical_lines splits at "\n" alone; this is what lets scripts
// with CRLF line ends parse.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The column is counted from 0: four spaces and a tab give (4 / 8 + 1) * 8 = 8, and a tab at
// column 8 gives 16.
int indent_of(std::string_view s) {
  int column = 0;
  for (char c : s) {
    if (c == ' ') ++column;
    else if (c == '\t') column = (column / 8 + 1) * 8;
    else break;
  }
  return column;
}

// Physical lines joined where one ends in "\"; comment and blank lines dropped.
std::vector<Line> logical_lines(const std::string& text) {
  std::vector<Line> out;
  std::size_t pos = 0;
  int number = 0;
  bool continuing = false;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    ++number;
    pos = end + 1;
    std::string body = trim(raw);
    // Blank and comment lines are dropped only outside a continuation. Inside one, a line starting
    // with ";" is ordinary text and a blank line ends the joining.
    if (!continuing) {
      if (body.empty() || body[0] == ';') {
        if (end == text.size()) break;
        continue;
      }
      out.push_back({number, indent_of(raw), {}});
    }
    // One "\" at the end continues the line, two or more do not and stay in the text. Trailing
    // blanks are already trimmed, so "\" followed by spaces still continues.
    continuing = !body.empty() && body.back() == '\\' && (body.size() < 2 || body[body.size() - 2] != '\\');
    // One blank takes the place of the "\" so that the parts cannot fuse: "c \" and "d" give "c
    // d". The trim after the loop removes the blank left when nothing follows.
    if (continuing) body = trim(std::string_view(body).substr(0, body.size() - 1)) + " ";
    out.back().text += body;
    if (end == text.size()) break;
  }
  for (auto& line : out) line.text = trim(line.text);
  return out;
}

// A word or a double-quoted text at the front of `s`; false on an unterminated quote.
bool take_token(std::string_view* s, std::string* token) {
  // Moves `s` past the token. A quoted token loses its quotes and may be empty, and what follows
  // the closing quote starts the next token: "a"b is a, then b.
  std::size_t b = s->find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    *s = {};
    // Exhausted input gives an empty token and true, the same as a written "". A caller that must
    // tell them apart looks for a non-blank first.
    token->clear();
    return true;
  }
  s->remove_prefix(b);
  if ((*s)[0] == '"') {
    std::size_t close = s->find('"', 1);
    if (close == std::string_view::npos) return false;
    *token = std::string(s->substr(1, close - 1));
    s->remove_prefix(close + 1);
    return true;
  }
  std::size_t e = s->find_first_of(" \t");
  *token = std::string(s->substr(0, e));
  s->remove_prefix(e == std::string_view::npos ? s->size() : e);
  return true;
}

std::string unquote(const std::string& s) {
  // The size test keeps a lone quote, which is both front and back, as it is.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// "\Registry\Machine\X" and "HKEY_LOCAL_MACHINE\X" name X; nullopt for a relative name.
std::optional<std::string> absolute_key(const std::string& name) {
  for (std::string_view root : {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE", "HKLM"}) {
    // The root must end the name or be followed by "\", so "HKLMX" stays a relative name.
    if (name.size() >= root.size() && iequals(std::string_view(name).substr(0, root.size()), root) &&
        (name.size() == root.size() || name[root.size()] == '\\')) {
      // A bare root yields an empty key, which valid_key_path refuses.
      return name.size() == root.size() ? std::string() : name.substr(root.size() + 1);
    }
  }
  return std::nullopt;
}

bool valid_key_path(const std::string& key) {
  // Joining the relative name "\B" to "A" gives "A\\B", which the doubled backslash test catches.
  if (key.empty() || key.front() == '\\' || key.back() == '\\') return false;
  return key.find("\\\\") == std::string::npos;
}

std::optional<DWORD> parse_dword(const std::string& word) {
  // strtoull accepts a sign and wraps "-1" to a huge number, so signs are refused beforehand.
  if (word.empty() || word[0] == '-' || word[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads 0x10 as 16 and also 010 as 8. errno is cleared first because strtoull sets it on
  // overflow but does not reset it.
  unsigned long long n = std::strtoull(word.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(n);
}

// Fills the value's type and data from "TYPE data"; an error text otherwise.
std::optional<std::string> parse_data(const std::string& written, Action* action) {
  std::string_view rest(written);
  std::string type;
  // An unterminated quote leaves the type empty, which ends in the "needs a type" message.
  take_token(&rest, &type);
  const std::string data = trim(rest);
  if (iequals(type, "DELETE")) {
    if (!data.empty()) return "nothing may follow DELETE";
    action->remove = true;
    return std::nullopt;
  }
  if (iequals(type, "REG_SZ") || iequals(type, "REG_EXPAND_SZ")) {
    action->type = iequals(type, "REG_SZ") ? plat::REG_SZ : plat::REG_EXPAND_SZ;
    std::string textual = unquote(data);
    action->data.assign(textual.begin(), textual.end());
    // The terminator is part of the stored data, so an empty REG_SZ is one zero byte.
    action->data.push_back(0);
    return std::nullopt;
  }
  if (iequals(type, "REG_DWORD")) {
    auto n = parse_dword(data);
    if (!n) return "REG_DWORD needs one number from 0 to 0xFFFFFFFF, not \"" + data + "\"";
    action->type = plat::REG_DWORD;
    // Lowest byte first: 0x10 becomes 10 00 00 00.
    for (int i = 0; i < 4; ++i) action->data.push_back(static_cast<BYTE>(*n >> (8 * i)));
    return std::nullopt;
  }
  if (iequals(type, "REG_MULTI_SZ")) {
    action->type = plat::REG_MULTI_SZ;
    std::string_view items(data);
    std::string item;
    while (items.find_first_not_of(" \t") != std::string_view::npos) {
      if (!take_token(&items, &item)) return "unterminated quote in REG_MULTI_SZ";
      // An empty item would be a lone NUL, which readers take for the end of the list.
      if (item.empty()) return "REG_MULTI_SZ cannot hold an empty string";
      action->data.insert(action->data.end(), item.begin(), item.end());
      action->data.push_back(0);
    }
    // This second NUL ends the list; with no items it is the whole data.
    action->data.push_back(0);
    return std::nullopt;
  }
  if (iequals(type, "REG_BINARY")) {
    action->type = plat::REG_BINARY;
    std::string_view bytes(data);
    std::string word;
    while (bytes.find_first_not_of(" \t") != std::string_view::npos) {
      take_token(&bytes, &word);
      char* end = nullptr;
      unsigned long b = std::strtoul(word.c_str(), &end, 16);
      // Four characters leave room for "0xff". "100" is 256 and fails on the range, "zz" on the
      // end pointer.
      if (*end != '\0' || word.size() > 4 || b > 0xFF || word[0] == '-' || word[0] == '+')
        return "REG_BINARY takes hexadecimal bytes, not \"" + word + "\"";
      action->data.push_back(static_cast<BYTE>(b));
    }
    return std::nullopt;
  }
  if (type.empty()) return "a value needs a type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY) or DELETE";
  return "unknown value type \"" + type + "\"";
}

}  // namespace

Script parse(const std::string& text) {
  Script script;
  struct Open {
    int indent;
    std::string key;
  };
  // Indents grow strictly from bottom to top. A line first pops keys indented as much or more:
  // with keys at 0, 4 and 8, a new line at 4 leaves just the one at 0 as parent.
  std::vector<Open> keys;  // the key lines above, innermost last
  // Clearing the actions keeps an error and a partial list from being returned together.
  auto fail = [&](int line, std::string message) {
    script.actions.clear();
    script.error = ParseError{line, std::move(message)};
    return script;
  };
  for (const Line& line : logical_lines(text)) {
    // Names reach the registry as C strings: a NUL would write another name than the script's.
    if (line.text.find('\0') != std::string::npos) return fail(line.number, "the line holds a NUL byte");
    while (!keys.empty() && keys.back().indent >= line.indent) keys.pop_back();
    const std::size_t eq = [&] {
      // "=" outside double quotes
      bool quoted = false;
      for (std::size_t i = 0; i < line.text.size(); ++i) {
        if (line.text[i] == '"') quoted = !quoted;
        else if (line.text[i] == '=' && !quoted) return i;
      }
      return std::string::npos;
    }();
    if (eq != std::string::npos) {
      if (keys.empty()) return fail(line.number, "a value line needs a key line above it, less indented");
      std::string raw_name = trim(std::string_view(line.text).substr(0, eq));
      std::string name = unquote(raw_name);
      // Tests the raw name, since "" is a legal name that is empty once unquoted.
      if (raw_name.empty()) return fail(line.number, "a value line needs a name before \"=\" (\"\" names the default value)");
      // Quotes before `eq` come in pairs, so this catches ones inside the name, such as a"b".
      if (name.find('"') != std::string::npos) return fail(line.number, "unbalanced quotes in the value name");
      Action action;
      action.line = line.number;
      action.key = keys.back().key;
      action.is_value = true;
      action.name = name;
      if (auto error = parse_data(trim(std::string_view(line.text).substr(eq + 1)), &action))
        return fail(line.number, *error);
      script.actions.push_back(std::move(action));
      continue;
    }
    std::string name = unquote(line.text);
    std::string key;
    // An absolute name ignores the keys above it, yet is pushed with its own indent, so deeper
    // lines nest below it.
    if (auto absolute = absolute_key(name)) {
      key = *absolute;
    } else if (keys.empty()) {
      return fail(line.number,
                  "a key line needs \\Registry\\Machine\\ or HKEY_LOCAL_MACHINE\\ in front, or a less indented key line above it");
    } else {
      key = keys.back().key + "\\" + name;
    }
    if (!valid_key_path(key)) return fail(line.number, "\"" + name + "\" is not a key name");
    keys.push_back({line.indent, key});
    // A key line yields its own action, so a key without values is created too.
    Action create;
    create.line = line.number;
    create.key = key;
    script.actions.push_back(std::move(create));
  }
  return script;
}

DWORD apply(const std::vector<Action>& actions, const Action** failed) {
  for (const Action& action : actions) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating opens a key that already exists, so value actions can repeat the call for their
    // key.
    LONG rc = plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, action.key.c_str(), 0, nullptr,
                                   plat::REG_OPTION_NON_VOLATILE, plat::KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (rc == 0 && action.is_value) {
      if (action.remove) {
        rc = plat::RegDeleteValue(key, action.name.c_str());
        // A value already gone is the wanted result, so the run goes on.
        if (rc == static_cast<LONG>(plat::ERROR_FILE_NOT_FOUND)) rc = 0;
      } else {
        rc = plat::RegSetValueEx(key, action.name.c_str(), 0, action.type, action.data.data(),
                                 static_cast<DWORD>(action.data.size()));
      }
    }
    // Closed before the error check so that a failed write does not leak the handle.
    if (key) plat::RegCloseKey(key);
    // *failed points into `actions` and is set on failure only; the vector must outlive its use.
    if (rc != 0) {
      *failed = &action;
      return static_cast<DWORD>(rc);
    }
  }
  return 0;
}

}  // namespace regini
