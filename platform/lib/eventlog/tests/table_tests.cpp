// Message tables: the same table through a loaded module's handle and from its file on disk;
// files that hold no table; the compiler's refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plat/message_table.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {
// Turns a table into tuples that can be compared as a whole. The order of the table is kept, so
// the comparisons below check the order of the entries too.
std::vector<std::tuple<DWORD, DWORD, std::string>> entries(const msgtable::Table& t) {
  std::vector<std::tuple<DWORD, DWORD, std::string>> out;
  for (const auto& m : t.messages()) out.emplace_back(m.id, m.language, m.text);
  return out;
}
}  // namespace

TEST(MessageTable, FileOnDiskAndLoadedModuleHoldTheSameTable) {
  auto on_disk = msgtable::from_file(EVFIX_MESSAGES);
  ASSERT_TRUE(on_disk) << GetLastError();
  // The table holds the texts unformatted: %1, %n and %2!02X! are still in place, since they are
  // expanded only when a message is formatted.
  std::vector<std::tuple<DWORD, DWORD, std::string>> expected = {
      {0x40000001u, 1, "The fixture module has started.\r\n"},
      {0xC0000002u, 1,
       "The coolant pump %1 reported a failure while the\r\ncontroller was running at full load. The "
       "system\r\nwill now reduce its speed.%nCall service: %2\r\n"},
      {0x80000003u, 1, "Board %1!d! slot %2!02X!\r\n"},
      {0x40000001u, 7, "Fixture module, language seven.\r\n"},
  };
  EXPECT_EQ(entries(*on_disk), expected);

  void* module = dlopen(EVFIX_MESSAGES, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  auto loaded = msgtable::from_module(static_cast<HMODULE>(module));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(entries(*loaded), expected);

  HMODULE data_file = msgtable::open_data_file(EVFIX_MESSAGES);  // read, never run
  ASSERT_NE(data_file, nullptr);
  auto from_data_file = msgtable::from_module(data_file);
  ASSERT_TRUE(from_data_file);
  EXPECT_EQ(entries(*from_data_file), expected);
  char* text = nullptr;
  // FormatMessage takes the handle of a data file just like that of a loaded module.
  ASSERT_GT(FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, data_file, 0x40000001u, 7,
                          reinterpret_cast<char*>(&text), 0, nullptr),
            0u);
  EXPECT_STREQ(text, "Fixture module, language seven.\r\n");
  LocalFree(text);
  SetLastError(0);
  // Data-file handles are odd and go up by 2 for each opened file, so adding 2 to the newest one
  // names the slot just past the end of the list. This holds as long as no other data file is
  // opened in between.
  EXPECT_FALSE(msgtable::from_module(reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(data_file) + 2)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(MessageTable, FilesWithoutATable) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("evtab-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // from_file reads it. Its 12 bytes are fewer than an ELF header, so reading the header already
  // fails.
  std::ofstream(dir / "text.DLL") << "not a module";
  struct Case {
    fs::path file;
    DWORD error;
  } cases[] = {
      {dir / "missing.DLL", ERROR_FILE_NOT_FOUND},
      {dir / "text.DLL", ERROR_BAD_EXE_FORMAT},
      {EVFIX_PLAIN, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(msgtable::from_file(c.file)) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
  }
  fs::remove_all(dir);
}

// A descriptor with `count` entries whose texts are the ranges given (offsets from its start),
// followed by `text_bytes` bytes of text.
std::vector<std::uint8_t> descriptor(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
                                     std::size_t text_bytes) {
  // The layout is 4 bytes of magic and 4 of count, then 16 bytes per entry: id, language, offset
  // and length. The texts of n entries can therefore start at 8 + 16 * n. The ranges are written
  // unchecked, so that damaged tables can be built.
  std::vector<std::uint8_t> out(msgtable::kMagic, msgtable::kMagic + 4);
  msgtable::detail::put_u32(out, static_cast<std::uint32_t>(ranges.size()));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Every entry gets its own id, so a refusal cannot come from a repeated one.
    msgtable::detail::put_u32(out, 0x40000001u + static_cast<std::uint32_t>(i));
    msgtable::detail::put_u32(out, 1);
    msgtable::detail::put_u32(out, ranges[i].first);
    msgtable::detail::put_u32(out, ranges[i].second);
  }
  out.resize(out.size() + text_bytes, 'x');
  return out;
}

// Texts that share bytes would let a small note decode to far more than it holds.
TEST(MessageTable, DescriptorsWhoseTextsShareBytesAreDamaged) {
  // t is 56, and with 20 bytes of text the descriptor ends at 76. In the first case the texts
  // cover 56 to 65 and 66 to 70, and the empty one at 71 takes nothing. Empty texts may share a
  // place, and a byte that belongs to no text, such as the one at t in the second case, is no
  // damage. In the last case the third text would run from 71 to 171.
  const std::uint32_t t = 8 + 16 * 3;  // where the texts of a three-entry table start
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool valid;
  } cases[] = {
      {"side by side", {{t, 10}, {t + 10, 5}, {t + 15, 0}}, true},
      {"empty texts at one place", {{t, 0}, {t, 0}, {t + 1, 4}}, true},
      {"the same text twice", {{t, 10}, {t + 10, 5}, {t, 10}}, false},
      {"overlapping", {{t + 4, 10}, {t, 5}, {t + 20, 1}}, false},
      {"inside the entry table", {{8, 10}, {t, 5}, {t + 5, 1}}, false},
      {"past the end", {{t, 10}, {t + 10, 5}, {t + 15, 100}}, false},
  };
  for (const auto& c : cases) {
    auto bytes = descriptor(c.ranges, 20);
    EXPECT_EQ(msgtable::decode(bytes.data(), bytes.size()).has_value(), c.valid) << c.what;
  }
  // The amplifier: many entries naming one long text.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> same(4096, {8 + 16 * 4096, 1 << 16});
  // The descriptor takes 8 + 65536 + 65536 = 131080 bytes, but decoded in full its 4096 texts of
  // 65536 bytes would fill 256 MiB.
  auto amplifier = descriptor(same, 1 << 16);
  EXPECT_FALSE(msgtable::decode(amplifier.data(), amplifier.size()));
  // Equal texts under different ids must survive the round trip. Since decode refuses shared
  // bytes, encode has to store "one" twice.
  auto table = msgtable::encode({{1, 1, "one"}, {2, 1, "one"}, {3, 7, ""}});
  auto decoded = msgtable::decode(table.data(), table.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[1].text, "one");
}

TEST(MessageTable, CompilerRefusesBadSources) {
  const fs::path dir = fs::temp_directory_path() / ("evmsgc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* sources[] = {
      "message 0x1 NAME\nno end\n",                           // text not ended
      "message 0x1 NAME\n.\nmessage 0x1 OTHER\n.\n",          // id twice in one language
      "message 0x40000001 error NAME\n.\n",                   // severity disagrees with the id
      "message 0x1 9name\n.\n",                               // not an identifier
      "message 0x100000000 NAME\n.\n",                        // id beyond 32 bits
      "mesage 0x1 NAME\n.\n",                                 // unknown directive
  };
  for (const char* source : sources) {
    // Opening the stream truncates the file, so each run sees only its own source, and the stream
    // is closed before the compiler starts.
    std::ofstream(dir / "bad.msg") << source;
    std::string command = std::string("timeout 20 ") + MSGC + " " + (dir / "bad.msg").string() + " " +
                          (dir / "out.cpp").string() + " " + (dir / "out.h").string() + " 2>/dev/null";
    int status = std::system(command.c_str());
    // Only exit code 1 counts as a refusal. A hang ends with 124 from timeout and a program that
    // is not found with 127, so neither can pass for one.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << source;
  }
  fs::remove_all(dir);
}
