/*
 * Writes one small file, makes its directory current and reads it back through the copying call
 * and through read_section. The spellings asked for differ in case from the name on disk, so a
 * case-sensitive file system must go through the directory scan.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "plat/profile.h"
#include "plat/testing/temp_machine.h"

namespace {

TEST(Profile, ReadsValuesIgnoringCase) {
  plat::testkit::TempNet net("PROFILE");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(net.root() / "AnyCount.INI") << "; comment\n[Info]\n  DriverName = TavriPM \n[other]\ndrivername=x\n";
  const std::string dir = net.root().string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  char buffer[100];
  EXPECT_EQ(plat::GetPrivateProfileString("info", "drivername", " ", buffer, 100, ".\\ANYCount.ini"), 7u);
  EXPECT_STREQ(buffer, "TavriPM");
  // Cut to the buffer.
  EXPECT_EQ(plat::GetPrivateProfileString("info", "drivername", " ", buffer, 4, ".\\ANYCount.ini"), 3u);
  EXPECT_STREQ(buffer, "Tav");
  // Missing key, section or file: the default.
  EXPECT_EQ(plat::GetPrivateProfileString("info", "symbolfile", " ", buffer, 100, ".\\ANYCount.ini"), 1u);
  EXPECT_EQ(plat::GetPrivateProfileString("none", "drivername", "d", buffer, 100, ".\\ANYCount.ini"), 1u);
  EXPECT_STREQ(buffer, "d");
  EXPECT_EQ(plat::GetPrivateProfileString("info", "drivername", "", buffer, 100, ".\\missing.ini"), 0u);
  auto other = plat::profile::read_section(dir + "/anycount.ini", "OTHER");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].second, "x");
}

}  // namespace
