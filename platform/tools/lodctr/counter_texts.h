// What lodctr and unlodctr share: the counter indexes of a service's Performance key and the
// machine's text table (see plat/perflib.h), and the counter text file lodctr reads.
#pragma once
#include <map>
#include <string>

#include "plat/types.h"

namespace lodctr {

// The four values a registration leaves in the service's Performance key.
struct Range {
  DWORD first_counter = 0, last_counter = 0, first_help = 0, last_help = 0;
};

// Names (at even offsets) and help texts to register, by offset from the first index.
struct Texts {
  std::map<DWORD, std::string> names;
  std::map<DWORD, std::string> help;
};

// Reads a counter text file: its service ([info] drivername), its symbol file ([info]
// symbolfile, found beside it: "#define NAME N" lines give each symbol's offset) and the texts
// of [text] ("<symbol>_<language>_NAME" and "_HELP", for the first language of [languages],
// default 009). 0 or a Win32 error: 2 when the file or its symbol file cannot be read, 13 for a
// drivername that is not a service name, a symbol that is undefined or odd, or no names;
// *message then says what was wrong.
DWORD read_text_file(const std::string& ini, std::string* service, Texts* texts, std::string* message);

// Registers the texts for `service`: takes the next free indexes above the machine's highest,
// writes the texts and the range. 0 or a Win32 error: 2 without the service's Performance key,
// 183 when the service's counters are registered already.
DWORD load(const std::string& service, const Texts& texts, Range* range);
// Removes the service's texts and range; 2 when it has none.
DWORD unload(const std::string& service, Range* range);

}  // namespace lodctr
