// Message tables and FormatMessage.
//
// A module (program or shared object) gets its table at build time with
// zarvel_message_table(<target> <source.msg>) (cmake/message_table.cmake). The table is read
// in-process by module handle (the handle dlopen returns; NULL or dlopen(NULL) is the program)
// and from a module file on disk without loading it (the event-log viewer does that).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"
#include "plat/msgtable_format.h"
#include "plat/types.h"

namespace plat {

// Local memory, as FormatMessage's ALLOCATE_BUFFER hands it out.
using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// NULL with 8 when memory is short.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Returns NULL on success (NULL is accepted).
HLOCAL LocalFree(HLOCAL memory);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x0400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x0800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;

// Formats a message from a module's table (FROM_HMODULE; source is the HMODULE, NULL = the
// program), from the system's own texts (FROM_SYSTEM; with FROM_HMODULE it is the fallback), or
// from a string (FROM_STRING; source is the text).
// - Language 0 takes language 1 when the message has it, else its first language.
// - Inserts %1..%99, optionally with a printf conversion (%1!s!, %2!d!, %3!08X!). With
//   ARGUMENT_ARRAY, `arguments` is really an array of pointer-sized values (const char* for
//   strings: reinterpret_cast<va_list*>(array)); a NULL string is empty. Without ARGUMENT_ARRAY
//   a text with inserts fails with 87 (no va_list support). IGNORE_INSERTS keeps them as written.
// - Escapes: %n hard line break, %0 ends the text without a final line break, %r, %t, %%, %.,
//   %!, "% " (a blank).
// - Width (low byte): 0 keeps the text's own line breaks; 1..254 turns them into blanks, wraps
//   at white space to that many characters and ends every line with "\r\n"; 255 turns them into
//   blanks and breaks only at %n.
// - ALLOCATE_BUFFER: `buffer` is really a char** that receives LocalAlloc memory (at least `size`
//   bytes); free it with LocalFree. An empty text returns 0 and stores NULL there (nothing to
//   free). Otherwise the text and its NUL must fit in `size` (else 122).
// Returns the characters stored without the NUL; 0 on failure with the last error: 317 id not
// in the table, 1815 language missing, 1813 module has no table, 6 not a module handle.
DWORD FormatMessage(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                    char* buffer, DWORD size, va_list* arguments);

namespace msgtable {

// All messages a module or file holds (several tables are concatenated in order).
class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Message> messages) : messages_(std::move(messages)) {}
  // Text of id in language (0 = language 1 if present, else the first); nullptr and *error
  // 317 (no such id) or 1815 (id present, language missing).
  const std::string* find(DWORD id, DWORD language, DWORD* error) const;
  const std::vector<Message>& messages() const { return messages_; }
  bool empty() const { return messages_.empty(); }

 private:
  std::vector<Message> messages_;
};

// The table of a loaded module. nullopt with 6 (not a module handle) or 1813 (module has none).
std::optional<Table> from_module(HMODULE module);
// Opens a module file for its message table only, as loading a library as a data file does:
// nothing in it runs. The handle serves FormatMessage (FROM_HMODULE) and from_module, and stays
// valid for the life of the process. NULL with from_file's error.
HMODULE open_data_file(const std::filesystem::path& file);
// The table of a module file, read without loading it. nullopt with 2 (no file), 193 (not an
// ELF shared object or program of this machine) or 1813 (no table).
std::optional<Table> from_file(const std::filesystem::path& file);

// Supplies insert n (1..99) for conversion `conversion` ("s" unless the text names one);
// nullopt keeps the insert as written.
using InsertSource = std::function<std::optional<std::string>(unsigned n, std::string_view conversion)>;

// The formatting of FormatMessage on a given text. flags: the width byte and IGNORE_INSERTS;
// with an empty `inserts` every insert stays as written.
std::string format(std::string_view text, DWORD flags, const InsertSource& inserts);

// Inserts from a list of strings; numbers beyond the list stay as written ("%3").
InsertSource string_inserts(const std::vector<std::string>& strings);

}  // namespace msgtable
}  // namespace plat
