// Reading reply texts: lines, fields, labelled values, exact decimal scaling and its inverse.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ReplyText.h"

namespace {

// Digits beyond the scale are cut toward zero, not rounded: "4.999" with 2 digits gives 499 and
// "-4.999" gives -499. The work has to be done on the decimal text, because 0.29 times 100 in
// doubles falls just below 29 and a cast would give 28. An exponent counts, so "2.5E-1" gives 25,
// while a unit such as V ends the number. Text without digits gives 0, and values out of range
// stop at INT_MAX or INT_MIN.
TEST(ReplyText, NumbersAreScaledExactlyFromTheirDecimalText) {
  struct Case {
    const char* text;
    int digits;
    LONG value;
  } cases[] = {
      {"25.3", 1, 253},   {"30", 1, 300},       {" 4.35", 2, 435},   {"-5.10", 2, -510},  {"0.29", 2, 29},
      {"1.15", 2, 115},   {"-12.05", 2, -1205}, {"4.999", 2, 499},   {"-4.999", 2, -499}, {"+3.3V", 2, 330},
      {".5", 1, 5},       {"0.05", 2, 5},       {"-0.05", 1, 0},     {"007.10", 2, 710},  {"1e1", 1, 100},
      {"2.5E-1", 2, 25},  {"12x", 1, 120},      {"", 1, 0},          {"abc", 2, 0},       {"-", 2, 0},
      {"99999999999", 2, INT_MAX},              {"-99999999999", 2, INT_MIN},             {"42", 0, 42},
  };
  for (const Case& c : cases) EXPECT_EQ(ScaledDecimal(c.text, c.digits), c.value) << '"' << c.text << '"';
}

// The width is a minimum, padded with spaces on the left: 50 gives " 5.0", but -1205 takes six
// characters in a width of 5. The sign has to survive a whole part of zero, as in "-0.3" for -3.
TEST(ReplyText, ScaledValuesPrintAsTheFixedFormatsDo) {
  struct Case {
    LONG value;
    int digits, width;
    const char* text;
  } cases[] = {
      {400, 1, 4, "40.0"},   {50, 1, 4, " 5.0"},  {-3, 1, 4, "-0.3"},    {0, 1, 4, " 0.0"},
      {435, 2, 5, " 4.35"},  {-1205, 2, 5, "-12.05"}, {-5, 2, 5, "-0.05"}, {1260, 2, 5, "12.60"},
  };
  for (const Case& c : cases) {
    char out[32];
    FormatScaled(c.value, c.digits, c.width, out, sizeof out);
    EXPECT_STREQ(out, c.text) << c.value;
    // Read back, the printed value is the value itself.
    EXPECT_EQ(ScaledDecimal(out, c.digits), c.value) << out;
  }
}

// Fields count from 1, and the tabs that open the line make no empty field. The line end stops the
// search, so field 4 is missing although "Remote" follows on the next line.
TEST(ReplyText, FieldsAreSeparatedByRunsOfTabs) {
  const char* line = "\tOn Board\t\t 25.3\t30\nRemote\t1\n";
  struct Case {
    int n;
    BOOL found;
    const char* field;
  } cases[] = {{1, TRUE, "On Board"}, {2, TRUE, "25.3"}, {3, TRUE, "30"}, {4, FALSE, ""}, {0, FALSE, ""}};
  for (const Case& c : cases) {
    char out[16] = "";
    EXPECT_EQ(GetField(line, c.n, out, sizeof out), c.found) << c.n;
    if (c.found) {
      EXPECT_STREQ(out, c.field) << c.n;
    }
  }
  char small[4];
  // Four bytes hold three characters and the NUL; a field that was cut still counts as found.
  ASSERT_TRUE(GetField(line, 1, small, sizeof small));
  EXPECT_STREQ(small, "On ");  // cut to fit
  char out[16];
  EXPECT_TRUE(GetField("a\tb", 2, out, sizeof out));  // the end of the text ends the field
  EXPECT_STREQ(out, "b");
}

TEST(ReplyText, LinesAndLabelledValues) {
  const char* text = "Heading\nfirst\nsecond";
  EXPECT_STREQ(NextLine(text), "first\nsecond");
  EXPECT_STREQ(NextLine(NextLine(text)), "second");
  EXPECT_EQ(NextLine(NextLine(NextLine(text))), nullptr);
  EXPECT_EQ(NextLine("last\n"), nullptr);  // nothing follows the line end

  // The label is passed with its leading tabs and its colon, and the blanks and tabs between it
  // and the value are skipped.
  const char* state = "State\n\tServer Name: \t SRV1\n\t\tReset:   \n\tOS Version: 3.51";
  char out[128];
  EXPECT_TRUE(GetLabelValue(state, "\tServer Name:", out, sizeof out));
  EXPECT_STREQ(out, "SRV1");
  EXPECT_FALSE(GetLabelValue(state, "\t\tReset:", out, sizeof out));       // empty value
  EXPECT_FALSE(GetLabelValue(state, "\tOS Version:", out, sizeof out));    // no line end after it
  EXPECT_FALSE(GetLabelValue(state, "\tAgent Version:", out, sizeof out)); // missing
}

}  // namespace
