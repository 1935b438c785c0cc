// A message table's stored form as the event-log viewer reads it from a module file, and the
// formatting of every text it holds. Input: byte 0 sets the formatting flags (width and
// IGNORE_INSERTS), the rest is the table's descriptor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plat/message_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  auto messages = plat::msgtable::decode(data + 1, size - 1);
  if (!messages) return 0;
  const DWORD flags = pick | ((pick & 1) ? plat::FORMAT_MESSAGE_IGNORE_INSERTS : 0);
  const std::vector<std::string> inserts = {"one", "", "%1", "a longer insert with  blanks", "%%"};
  plat::msgtable::Table table(*messages);
  DWORD error = 0;
  for (const auto& m : table.messages()) {
    plat::msgtable::format(m.text, flags, plat::msgtable::string_inserts(inserts));
    plat::msgtable::format(m.text, flags, {});
    table.find(m.id, m.language, &error);
    table.find(m.id, 0, &error);
    // The text as a caller's template through FormatMessage, into a short buffer and allocated.
    // Inserts %1..%99 all present: the array has no length, so the caller must cover them.
    const char* args[99];
    for (int i = 0; i < 99; ++i) args[i] = i % 4 == 2 ? nullptr : (i % 2 ? "yy" : "%2");
    char small[16];
    plat::FormatMessage(plat::FORMAT_MESSAGE_FROM_STRING | plat::FORMAT_MESSAGE_ARGUMENT_ARRAY | (pick & 0xFF),
                        m.text.c_str(), 0, 0, small, sizeof small, reinterpret_cast<va_list*>(const_cast<char**>(args)));
    char* allocated = nullptr;
    if (plat::FormatMessage(plat::FORMAT_MESSAGE_FROM_STRING | plat::FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                plat::FORMAT_MESSAGE_ALLOCATE_BUFFER,
                            m.text.c_str(), 0, 0, reinterpret_cast<char*>(&allocated), 0,
                            reinterpret_cast<va_list*>(const_cast<char**>(args))))
      plat::LocalFree(allocated);
  }
  return 0;
}
