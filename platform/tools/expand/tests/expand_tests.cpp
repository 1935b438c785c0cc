// compress and expand: originals of every size come back byte for byte (also through gzip, so
// the format is the documented one), and a file that is not compressed, is cut short, damaged or
// followed by data fails with 13 and leaves the target as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/process.h"
#include "plat/testing/run_program.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Runs the real tools as separate processes on files in a temporary directory. The blank in the
// directory's name makes each command line depend on correct quoting.
class Expand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // a tool is started.
  static void write(const fs::path& file, const std::string& data) { std::ofstream(file, std::ios::binary) << data; }
  static int run(const char* tool, const fs::path& source, const fs::path& target) {
    return testkit::run_program(process::join_command_line({tool, source.string(), target.string()}), 20000, true);
  }
  testkit::TempNet net_;
  // Initialized from net_, which therefore has to be declared before it.
  fs::path dir_ = net_.net() / "install source";
};

TEST_F(Expand, OriginalsComeBackWhole) {
  std::string mixed;
  for (unsigned i = 0; i < 300000; ++i) mixed.push_back(static_cast<char>((i * 7919u) ^ (i >> 5)));
  // The sizes reach different paths: no data at all, a single byte, an exact multiple of the 64
  // KiB chunk (16 of them), and 300000 bytes, which end in a partly filled fifth chunk. The zeros
  // shrink so far that one input buffer expands into many output buffers.
  const std::string cases[] = {"", "x", std::string(1 << 20, '\0'), mixed};
  int n = 0;
  for (const std::string& original : cases) {
    SCOPED_TRACE(original.size());
    const fs::path plain = dir_ / ("file" + std::to_string(n) + ".DLL");
    const fs::path packed = dir_ / ("File" + std::to_string(n) + ".DL_");
    const fs::path out = dir_ / ("out " + std::to_string(n++) + ".DLL");
    write(plain, original);
    ASSERT_EQ(run(COMPRESS_PATH, plain, packed), 0);
    // Tiny originals are left out because the gzip header and trailer make their packed files
    // larger than they are.
    if (original.size() > 1000) {
      EXPECT_LT(fs::file_size(packed), original.size());
    }
    // The source's name is found ignoring case.
    std::string lower = packed.filename().string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(run(EXPAND_PATH, dir_ / lower, out), 0);
    EXPECT_EQ(read(out), original);
    // gzip reads the same file (the format is plain gzip).
    const fs::path by_gzip = dir_ / "by gzip";
    // With `sh -c`, the first argument after the script is $0 and the next is $1, so the paths
    // reach the shell as data and need no quoting inside the script.
    ASSERT_EQ(testkit::run_program(process::join_command_line({"/bin/sh", "-c", "gzip -dc \"$0\" > \"$1\"",
                                                               packed.string(), by_gzip.string()}),
                                   20000, true),
              0);
    EXPECT_EQ(read(by_gzip), original);
  }
}

TEST_F(Expand, BadSourcesFailAndLeaveTheTargetAlone) {
  const fs::path plain = dir_ / "orig.DLL";
  const fs::path packed = dir_ / "good.DL_";
  std::string original(50000, 'a');
  for (std::size_t i = 0; i < original.size(); i += 7) original[i] = static_cast<char>(i);
  write(plain, original);
  ASSERT_EQ(run(COMPRESS_PATH, plain, packed), 0);
  const std::string good = read(packed);
  std::string flipped = good;
  // One bit in the middle changes, well inside the deflate data and away from header and trailer.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  std::string bad_crc = good;
  // The trailer is 4 bytes of CRC followed by 4 of length, so the sixth byte from the end belongs
  // to the CRC.
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"not compressed", original},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"trailer missing", good.substr(0, good.size() - 4)},
      {"damaged", flipped},
      {"wrong CRC", bad_crc},
      {"data after its end", good + "extra"},
  };
  const fs::path target = dir_ / "Zrv Dll.DLL";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so a target replaced by one case cannot affect the next.
    write(target, "the old library");
    write(dir_ / "bad.DL_", c.data);
    EXPECT_EQ(run(EXPAND_PATH, dir_ / "bad.DL_", target), 13);
    EXPECT_EQ(read(target), "the old library");
  }
  // The four are orig.DLL, good.DL_, bad.DL_ and the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);  // no part files left
  EXPECT_EQ(run(EXPAND_PATH, dir_ / "missing.DL_", target), 2);
  // The source is good here, so the 3 comes from opening the part file in a directory that does
  // not exist.
  EXPECT_EQ(run(EXPAND_PATH, packed, dir_ / "no such dir" / "x.DLL"), 3);
  EXPECT_EQ(testkit::run_program(process::join_command_line({EXPAND_PATH, packed.string()}), 20000, true), 87);
}

}  // namespace
