// Registry scripts: what regini reads and applies to the local machine's registry.
//
//   ; a comment line
//   \Registry\Machine\SOFTWARE\Veltro        (or HKEY_LOCAL_MACHINE\SOFTWARE\Veltro)
//       Orvanta                              a subkey of the nearest less indented key line
//           Name = REG_SZ some text          a value of the nearest less indented key line
//           Count = REG_DWORD 0x10
//           Paths = REG_MULTI_SZ "a b" "c"
//           Bytes = REG_BINARY 01 ff 7f
//           Old = DELETE                     removes the value (a missing one is no error)
//
// A line ending in "\" goes on on the next line. Names and texts may be put in double quotes
// (needed for a value name with "=" or surrounding blanks; "" is the key's default value).
// Tabs indent to the next multiple of 8. A line with a NUL byte is a mistake.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"

namespace regini {

struct Action {
  int line = 0;              // where it was written (first line of a continued one)
  std::string key;           // below HKEY_LOCAL_MACHINE
  bool is_value = false;     // false: create the key
  std::string name;
  bool remove = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct ParseError {
  int line = 0;
  std::string message;
};

// The actions of a whole script, in order; or the first error. Nothing is applied by parsing.
struct Script {
  std::vector<Action> actions;
  std::optional<ParseError> error;
};
Script parse(const std::string& text);

// Applies the actions to the local machine's registry; stops at the first failure and returns
// its Win32 error with the failing action in *failed.
DWORD apply(const std::vector<Action>& actions, const Action** failed);

}  // namespace regini
