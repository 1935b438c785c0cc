// FormatMessage: the width rule on one fixture text, inserts and escapes, buffers and errors.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plat/message_table.h"

using namespace plat;

namespace {

// The sum is 0x0100 + 0x0800 + 0x2000, with the width 60 (0x3C) in the low byte.
constexpr DWORD kAllocModuleArray60 = 0x293C;  // ALLOCATE_BUFFER | FROM_HMODULE | ARGUMENT_ARRAY | 60

// Loaded on the first call and never closed, so the handle stays valid for every test here. If
// dlopen fails, the null is kept as well and later calls do not try again.
HMODULE fixture_module() {
  static HMODULE module = static_cast<HMODULE>(dlopen(EVFIX_MESSAGES, RTLD_NOW | RTLD_LOCAL));
  return module;
}

// Runs FormatMessage with an allocated result and returns it as a string. With ALLOCATE_BUFFER the
// buffer argument is really the address of a char pointer, hence the cast, and the size 0 sets no
// minimum. The last error is cleared first and read directly after the call, before LocalFree can
// change it. Flags must include ALLOCATE_BUFFER, or the call would treat the pointer variable
// itself as the text buffer.
std::string format_alloc(DWORD flags, const void* source, DWORD id, DWORD lang, const std::uintptr_t* args,
                         DWORD* error = nullptr) {
  char* text = nullptr;
  SetLastError(0);
  DWORD n = FormatMessage(flags, source, id, lang, reinterpret_cast<char*>(&text), 0,
                          reinterpret_cast<va_list*>(const_cast<std::uintptr_t*>(args)));
  if (error) *error = GetLastError();
  // Zero means failure but also an empty text, so this helper cannot tell the two apart; the test
  // for empty texts calls FormatMessage itself.
  if (n == 0) return "<failed>";
  std::string out(text, n);
  EXPECT_EQ(LocalFree(text), nullptr);
  return out;
}

// Strings travel in the argument array as pointer-sized integers. The array does not own them, so
// they must outlive the call.
std::uintptr_t arg(const char* s) { return reinterpret_cast<std::uintptr_t>(s); }

}  // namespace

TEST(FormatMessage, WidthSixtyWrapsTheFixtureAtBlanksAndKeepsHardBreaks) {
  ASSERT_NE(fixture_module(), nullptr) << dlerror();
  const std::uintptr_t args[] = {arg("P7"), 0};  // a NULL insert is empty
  std::string text = format_alloc(kAllocModuleArray60, fixture_module(), 0xC0000002u, 1, args);
  // The breaks inside the stored text turn into blanks and the lines are filled anew; only %n
  // still breaks. The first line is 59 characters long and " was" would make it 63, past the limit
  // of 60. The second has 56 and " speed." would also make 63. The empty second insert leaves a
  // blank after "service:", which is dropped at the line end.
  EXPECT_EQ(text,
            "The coolant pump P7 reported a failure while the controller\r\n"
            "was running at full load. The system will now reduce its\r\n"
            "speed.\r\n"
            "Call service:\r\n");
}

TEST(FormatMessage, WidthZeroKeepsTheTextsOwnLineBreaks) {
  const std::uintptr_t args[] = {arg("P7"), arg("555-0100")};
  std::string text = format_alloc(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  fixture_module(), 0xC0000002u, 1, args);
  // The same message without a width: the stored breaks stay where they are, and %n adds the one
  // before "Call service".
  EXPECT_EQ(text,
            "The coolant pump P7 reported a failure while the\r\n"
            "controller was running at full load. The system\r\n"
            "will now reduce its speed.\r\nCall service: 555-0100\r\n");
}

// The low byte of the flags is the width. With a width of 8 the long word is cut into two pieces
// of 8, and the last line "qr" gets a break of its own. %0 ends the text without that break even
// under a width, and "%1%n" at 60 ends in one break, not two. MAX_WIDTH_MASK turns the text's own
// breaks into blanks but neither wraps nor adds a final break.
TEST(FormatMessage, StringTable) {
  struct Case {
    const char* text;
    DWORD flags;  // besides FROM_STRING | ALLOCATE_BUFFER | ARGUMENT_ARRAY
    const char* expected;
  } cases[] = {
      {"%1 and %2", 0, "alpha and beta"},
      {"%2%1", 0, "betaalpha"},
      {"%1 and %2", FORMAT_MESSAGE_IGNORE_INSERTS, "%1 and %2"},
      {"100%% sure%.%!", 0, "100% sure.!"},
      {"no newline%0 rest", 10, "no newline"},
      {"one%ntwo", 0, "one\r\ntwo"},
      {"one\r\ntwo%nthree", FORMAT_MESSAGE_MAX_WIDTH_MASK, "one two\r\nthree"},
      {"abcdefghijklmnop qr", 8, "abcdefgh\r\nijklmnop\r\nqr\r\n"},  // a long word is cut
      {"tab%tbar", 0, "tab\tbar"},
      {"%3!d! %3!04x! %3!X!", 0, "42 002a 2A"},
      {"[%1!-6s!]", 0, "[alpha ]"},
      {"%1%n", 60, "alpha\r\n"},
  };
  // The third argument is a number, not a pointer, so only texts with a numeric conversion may use
  // %3. 42 is 2A in hexadecimal, which %3!04x! pads to 002a.
  const std::uintptr_t args[] = {arg("alpha"), arg("beta"), 42};
  for (const auto& c : cases) {
    EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags,
                           c.text, 0, 0, args),
              c.expected)
        << c.text;
  }
}

// In printf terms, n writes through its argument and * takes the width from a further argument,
// while this array has just one entry and no terminator. The other two are a conversion with a
// stray letter and an oversized width. All must fail before anything is formatted.
TEST(FormatMessage, ConversionsThatCouldReachPastTheArgumentsAreRefused) {
  const std::uintptr_t args[] = {arg("alpha")};
  for (const char* text : {"%1!n!", "%1!*d!", "%1!ss!", "%1!9999s!"}) {
    DWORD error = 0;
    EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           text, 0, 0, args, &error),
              "<failed>");
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER) << text;
  }
}

TEST(FormatMessage, AnEmptyTextHandsOutNoMemory) {
  // Callers free only after a non-zero return, so an empty text must allocate nothing.
  const std::uintptr_t args[] = {arg("")};
  for (const char* text : {"", "%0", "%1", "%1%0 rest"}) {
    // The pointer starts out non-null, so finding it null afterwards proves that the call itself
    // cleared it.
    char placeholder = 0;
    char* out = &placeholder;
    EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                FORMAT_MESSAGE_ARGUMENT_ARRAY,
                            text, 0, 0, reinterpret_cast<char*>(&out), 0,
                            reinterpret_cast<va_list*>(const_cast<std::uintptr_t*>(args))),
              0u)
        << text;
    EXPECT_EQ(out, nullptr) << text;
  }
}

// The first two cases differ in what the module holds: 0x40000099 is there in no language, while
// 0x40000001 exists in languages 1 and 7 but not in 9. If loading the plain module failed, its
// null handle would mean the program, which does have this id, so the case would fail instead of
// passing by accident.
TEST(FormatMessage, LookupErrors) {
  struct Case {
    DWORD flags;
    const void* source;
    DWORD id;
    DWORD language;
    DWORD error;
  } cases[] = {
      {FORMAT_MESSAGE_FROM_HMODULE, fixture_module(), 0x40000099u, 1, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, fixture_module(), 0x40000001u, 9, ERROR_RESOURCE_LANG_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, dlopen(EVFIX_PLAIN, RTLD_NOW), 0x40000001u, 1, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, "not a module", 0x40000001u, 1, ERROR_INVALID_HANDLE},
      {FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345u, 0, ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(format_alloc(c.flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, c.source, c.id, c.language, nullptr, &error),
              "<failed>");
    EXPECT_EQ(error, c.error) << std::hex << c.id;
  }
}

TEST(FormatMessage, LanguagesAndTheProgramsOwnTable) {
  EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, fixture_module(),
                         0x40000001u, 7, nullptr),
            "Fixture module, language seven.\r\n");
  // Language 0 leaves the choice to the lookup, which takes the entry in language 1 although the
  // same id also exists in language 7.
  EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, fixture_module(),
                         0x40000001u, 0, nullptr),
            "The fixture module has started.\r\n");
  // NULL and dlopen(NULL) are the program, whose table has its own text for the same id.
  for (const void* program : {static_cast<const void*>(nullptr), static_cast<const void*>(dlopen(nullptr, RTLD_LAZY))})
    EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, program, 0x40000001u, 1,
                           nullptr),
              "The test program has started.\r\n");
  // FROM_SYSTEM is the fallback of a module that lacks the id.
  EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         fixture_module(), ERROR_ACCESS_DENIED, 0, nullptr),
            "Access is denied.\r\n");
}

// The size counts the terminating NUL but the return value does not: seven characters fit in the 8
// bytes and return 7, while eight would need 9 bytes and return 0.
TEST(FormatMessage, CallersBuffer) {
  char buffer[8];
  SetLastError(0);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "1234567", 0, 0, buffer, sizeof buffer, nullptr), 7u);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "12345678", 0, 0, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Inserts need an argument array; a va_list is not read.
  va_list* not_an_array = reinterpret_cast<va_list*>(buffer);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buffer, sizeof buffer, not_an_array), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Inserts run from %1 to %99: a third digit is ordinary text after a two-digit insert.
TEST(FormatMessage, TwoDigitInserts) {
  std::vector<std::string> texts;
  std::vector<std::uintptr_t> args;
  for (int i = 1; i <= 99; ++i) texts.push_back("a" + std::to_string(i));
  // Pointers are taken only after all texts are in place. Growing the vector moves its strings,
  // and a short string may keep its characters inside the object, so pointers taken in the first
  // loop could dangle.
  for (const std::string& t : texts) args.push_back(arg(t.c_str()));
  // The array ends at a99, so "a100" can only come from %10 giving a10, followed by the plain
  // digit 0.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%9 %10 %99", "a9 a10 a99"},
      {"%100", "a100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_alloc(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           c.text, 0, 0, args.data()),
              c.expected)
        << c.text;
  }
}
