/*
 * Checks string lookup against two message tables, the test program's own and that of a loaded
 * fixture module. Most checks go through one helper that folds result and last error into a single
 * string, so one comparison covers success and failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "plat/errors.h"
#include "plat/message_table.h"
#include "plat/modules.h"
#include "plat/resources.h"

using namespace plat;

namespace {

// The string, or "<failed N>" with the last error.
std::string load(HMODULE module, UINT id, int size = 996) {
  // The 0x7f fill makes the terminator check below meaningful; size 0 still gets one byte, so the
  // pointer stays valid while LoadString sees 0.
  std::string buffer(static_cast<std::size_t>(size > 0 ? size : 1), '\x7f');
  SetLastError(0);
  int n = LoadString(module, id, buffer.data(), size);
  if (n == 0) return "<failed " + std::to_string(GetLastError()) + ">";
  EXPECT_EQ(buffer[static_cast<std::size_t>(n)], '\0');
  return buffer.substr(0, static_cast<std::size_t>(n));
}

TEST(LoadString, EachModuleReadsItsOwnTable) {
  HMODULE module = LoadLibrary(RESFIX_MODULE);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(load(nullptr, 4002), "Host information of the program");
  EXPECT_EQ(load(GetModuleHandle(nullptr), 4002), "Host information of the program");
  EXPECT_EQ(load(module, 4002), "Host information of the module");
  EXPECT_EQ(load(module, 7), "<failed 1814>");
}

TEST(LoadString, StringsAndEventMessagesStayApart) {
  char* text = nullptr;
  ASSERT_NE(FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 4002, 0,
                          reinterpret_cast<char*>(&text), 0, nullptr),
            0u);
  // FormatMessage keeps the stored line end, which LoadString strips.
  EXPECT_STREQ(text, "An event message that shares the number of a string.\r\n");
  LocalFree(text);
  EXPECT_EQ(load(nullptr, 4002), "Host information of the program");
}

TEST(LoadString, CutsToTheBufferAndRefusesBadArguments) {
  // Five bytes hold four characters plus the NUL.
  EXPECT_EQ(load(nullptr, 4002, 5), "Host");
  EXPECT_EQ(load(nullptr, 99), "<failed 1814>");
  EXPECT_EQ(load(nullptr, 7, 0), "<failed 87>");
  // Called directly because the helper never passes a NULL buffer.
  EXPECT_EQ(LoadString(nullptr, 7, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(load(reinterpret_cast<HMODULE>(0x10), 7), "<failed 6>");
}

}  // namespace
