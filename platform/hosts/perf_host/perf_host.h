// The performance host: finds a counter DLL under its service's Performance key, opens it,
// collects its objects into a data block and closes it, one call at a time.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "plat/perflib.h"

namespace perfhost {

class CounterLibrary {
 public:
  // Reads "Library", "Open", "Collect" and "Close" of the service's Performance key and loads the
  // library, looking for it in `search` in order (names match ignoring case; a ".dll" library is
  // also found as the same name with ".so"). 0 or a Win32 error, with `error_text` saying what.
  DWORD load(const std::string& service, const std::vector<std::filesystem::path>& search);
  // The DLL's Open; a non-zero result means it must not be collected.
  DWORD open();
  // One collection of `items` ("Global", "Costly", "Foreign" or a list of indexes) wrapped in a
  // data block for this machine; the buffer grows while the DLL asks for more (234).
  DWORD collect(const std::string& items, std::vector<BYTE>* block);
  void close();
  const std::string& error_text() const { return error_text_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  DWORD fail(DWORD error, const std::string& text);
  plat::PM_OPEN_PROC open_ = nullptr;
  plat::PM_COLLECT_PROC collect_ = nullptr;
  plat::PM_CLOSE_PROC close_ = nullptr;
  bool opened_ = false;
  std::filesystem::path file_;
  std::string error_text_;
};

// The file of `library` in the first directory of `search` that holds it, or empty.
std::filesystem::path find_library(const std::string& library, const std::vector<std::filesystem::path>& search);

// One counter as a viewer shows it (bases are not shown on their own).
struct Shown {
  std::string name;
  std::string help;
  double value = 0;
  bool fraction = false;
};
struct ShownObject {
  std::string name;
  std::string help;
  std::vector<Shown> counters;
};
// Names and help texts come from the machine's text table ("#<index>" where it has none).
std::vector<ShownObject> show(const plat::perflib::Block& block);
// The printed form: the system and its time, then each object and its counters.
std::string format(const plat::perflib::Block& block, const std::vector<ShownObject>& objects);

}  // namespace perfhost
