// The K20 page's logic without a window: a control table, a scripted connection and the
// temporary machine's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "k20/k20_types.h"
#include "numbers.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "tavrix.h"

using namespace tavrix;

namespace {

// ---- number texts ----

TEST(TavrixNumbers, FormatAndParseHundredths) {
  // The text is the magnitude with two decimals, the sign being dropped. INT32_MIN is the edge
  // case: its magnitude, 2147483648, does not fit in an int32, so it cannot be negated in that
  // type.
  const std::pair<std::int32_t, const char*> formats[] = {
      {1250, "12.50"}, {-1250, "12.50"}, {5, "0.05"}, {12345, "123.45"}, {0, "0.00"}, {-1150, "11.50"},
      {INT32_MIN, "21474836.48"}};
  for (auto [value, text] : formats) EXPECT_EQ(FormatHundredths(value), text) << value;

  // Parsing rounds to the nearest hundredth (12.345 gives 1235, 12.344 gives 1234), stops at the
  // first foreign character and takes empty text as 0. 21474836.47 is exactly INT32_MAX
  // hundredths; one hundredth more yields no value.
  const std::pair<const char*, std::optional<std::int32_t>> parses[] = {
      {"12.345", 1235}, {"12.344", 1234}, {"0.005", 1},        {"3", 300},
      {"5.", 500},      {"12ab", 1200},   {"", 0},             {"21474836.47", INT32_MAX},
      {"21474836.48", std::nullopt},      {"99999999999", std::nullopt}, {"1e999", std::nullopt}};
  for (auto [text, value] : parses) EXPECT_EQ(ParseHundredths(text), value) << text;
}

TEST(TavrixNumbers, WhatCountsAsAThresholdAWatchdogAndATypedKey) {
  // Validation is stricter than parsing about the start of the text: empty text and ".5" are
  // refused here, although the parser takes "" as 0. Trailing letters still pass, as in "12ab".
  const std::pair<const char*, bool> thresholds[] = {
      {"12.50", true}, {"0", true},     {"5.", true},       {"12ab", true}, {".5", false},
      {"", false},     {"-1", false},   {" 1", false},      {"1e-999", false},
      // Numbers that pass the text rules but do not fit a record word are refused too.
      {"21474836.47", true}, {"21474836.48", false}, {"99999999999", false}, {"1e999", false}};
  for (auto [text, valid] : thresholds) EXPECT_EQ(IsValidThreshold(text), valid) << text;

  // The watchdog needs a whole unsigned 32-bit number with nothing around it: no sign, no point,
  // no empty text. 4294967295 is the largest accepted value.
  const std::pair<const char*, std::optional<std::uint32_t>> watchdogs[] = {
      {"0", 0u}, {"4294967295", 4294967295u}, {"", std::nullopt}, {"1.5", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {"4294967296", std::nullopt}};
  for (auto [text, value] : watchdogs) EXPECT_EQ(ParseWatchdog(text), value) << text;

  // The first argument is the text before the key takes effect, so a second point is refused by
  // finding the first one there.
  EXPECT_TRUE(NumericKeyPasses("12", '7'));
  EXPECT_TRUE(NumericKeyPasses("12.5", '\b'));
  EXPECT_TRUE(NumericKeyPasses("12", '.'));
  EXPECT_FALSE(NumericKeyPasses("12.5", '.'));
  EXPECT_FALSE(NumericKeyPasses("12", 'a'));
  EXPECT_FALSE(NumericKeyPasses("12", '-'));
  // Only the first 19 characters are looked at for an earlier point.
  EXPECT_TRUE(NumericKeyPasses(std::string(19, '1') + ".", '.'));
}

// ---- the page ----

using Words = std::array<std::int32_t, 8>;

std::string Bytes(const void* data, std::size_t n) { return std::string(static_cast<const char*>(data), n); }
// A record travels as eight 32-bit words in the machine's own byte order: one per sensor in row
// order, then an eighth word.
std::string RecordBytes(const Words& w) { return Bytes(w.data(), 32); }
std::string U32(std::uint32_t v) { return Bytes(&v, 4); }
// Copies 32 bytes without looking at the length, so it may only be given a complete record.
Words WordsOf(const std::string& bytes) {
  Words w{};
  std::memcpy(w.data(), bytes.data(), 32);
  return w;
}

// The service's side of the connection: one reply per code (result, payload), a script of
// exceptions, and every request seen.
class ScriptedLink : public K20Link {
 public:
  // The input is copied because the caller's buffer need not outlive the call.
  struct Call {
    DWORD code;
    std::string input;
  };
  bool Open(const std::string& pipe) override {
    opened = pipe;
    return open_ok;
  }
  // The request is recorded before the hook runs, so it is counted even when the hook throws.
  // Queued answers are used up one by one, then the fixed reply for the code applies. A code with
  // neither succeeds with an empty payload, which is why the write requests need no setup.
  DWORD IoControl(DWORD code, const void* input, DWORD length, std::string* reply) override {
    calls.push_back({code, Bytes(input ? input : "", input ? length : 0)});
    if (before_reply) before_reply(code);
    std::pair<DWORD, std::string> answer{0, ""};
    if (auto queued = queue.find(code); queued != queue.end() && !queued->second.empty()) {
      answer = queued->second.front();
      queued->second.pop_front();
    } else if (auto it = replies.find(code); it != replies.end()) {
      answer = it->second;
    }
    if (reply) *reply = answer.second;
    return answer.first;
  }
  std::vector<DWORD> codes() const {
    std::vector<DWORD> out;
    for (const auto& c : calls) out.push_back(c.code);
    return out;
  }

  bool open_ok = true;
  std::string opened;
  std::map<DWORD, std::pair<DWORD, std::string>> replies;
  std::map<DWORD, std::deque<std::pair<DWORD, std::string>>> queue;
  std::vector<Call> calls;
  std::function<void(DWORD)> before_reply;
};

struct Box {
  std::string caption, text;
  UINT type;
};

class TavrixPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The box is recorded before on_box runs, so a test can act as if the box were still open, for
    // example by delivering a timer tick.
    plat::ui::set_answer_hook([this](const plat::ui::Box& box) -> std::optional<int> {
      boxes.push_back({box.caption, box.text, box.type});
      if (on_box) on_box();
      return std::nullopt;
    });
    // The fifth word is the -12 V row and is negative in all the records, which lets the tests
    // check that the sign is hidden on display and restored on saving.
    link.replies[k20::K20_GET_UPPER_FATAL] = {0, RecordBytes({9000, 8000, 550, 1300, -1300, 300, 310, 0})};
    link.replies[k20::K20_GET_UPPER_WARNING] = {0, RecordBytes({8500, 7500, 525, 1250, -1250, 290, 300, 0})};
    link.replies[k20::K20_GET_LOWER_FATAL] = {0, RecordBytes({500, 400, 450, 1100, -1150, 200, 210, 0})};
    link.replies[k20::K20_GET_LOWER_WARNING] = {0, RecordBytes({1000, 900, 475, 1150, -1175, 250, 260, 0})};
    link.replies[k20::K20_GET_CURRENT_VALUES] = {0, RecordBytes({3500, 3300, 507, 1200, -1200, 280, 281, 3})};
    link.replies[k20::K20_GET_WATCHDOG] = {0, U32(30)};
    link.replies[k20::K20_GET_ENABLE_MASK] = {0, U32(0x7F)};
  }
  // The hook captures the fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { plat::ui::set_answer_hook({}); }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
  }
  // ASSERT_EQ leaves only this helper when the key cannot be created; the calling test goes on.
  void SetOption(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\K20", &key), 0);
    plat::RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
    plat::RegCloseKey(key);
  }

  plat::testkit::TempNet net_{"CONSOLE", {"SRV1"}};
  plat::ControlTable controls;
  ScriptedLink link;
  std::vector<Box> boxes;
  std::function<void()> on_box;
  int bios_runs = 0;
  // Declared last because it keeps references to controls and link: it is built after them and
  // destroyed before them.
  CTavrix page{controls, link, "CONSOLE", [this](K20Link&) { return ++bios_runs; }};
};

TEST_F(TavrixPage, OpensTheServicePipeLoadsEverythingAndStartsTheRefreshTimer) {
  page.OnInitDialog();
  EXPECT_EQ(link.opened, "\\\\CONSOLE\\Pipe\\VLT_ZRV");
  // The load order is the four threshold records (5 to 8), the watchdog (11), the current values
  // (9) and the enable mask (12). Later tests rely on the same sequence.
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{5, 6, 7, 8, 11, 9, 12}));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(controls.text(1000), "90.00");
  EXPECT_EQ(controls.text(1033), "3.00");
  EXPECT_EQ(controls.text(1016), "11.50") << "the -12 V values show without their sign";
  EXPECT_EQ(controls.text(1024), "30");
  EXPECT_EQ(controls.text(1026), "35.00");
  EXPECT_EQ(controls.text(1030), "12.00");
  EXPECT_EQ(controls.text(1036), "2.81");
  EXPECT_EQ(controls.text(1038), "No");
  EXPECT_EQ(controls.text(1037), "Open");
  for (int box = 1041; box <= 1047; ++box) EXPECT_TRUE(controls.checked(box)) << box;
  // The timer shares its number with the Auto Refresh box and starts even though that box is not
  // ticked; OnTimer decides on each tick whether to load.
  EXPECT_EQ(controls.timers(), (std::map<UINT_PTR, DWORD>{{1048, 20000}}));
  EXPECT_FALSE(controls.waitCursor());

  // Fan and door come from the eighth word: 3 showed "No" and "Open" above, and 0 must show the
  // opposite of both.
  link.replies[k20::K20_GET_CURRENT_VALUES] = {0, RecordBytes({0, 0, 0, 0, 0, 0, 0, 0})};
  page.LoadCurrentValues();
  EXPECT_EQ(controls.text(1038), "Yes");
  EXPECT_EQ(controls.text(1037), "Closed");
}

TEST_F(TavrixPage, EachEnableBoxIsItsOwnMaskBit) {
  // The bits do not follow the order of the box ids, so the pairs are written out here instead of
  // being computed.
  const std::pair<int, std::uint32_t> bits[] = {{1041, 0x20}, {1042, 0x10}, {1043, 0x02}, {1044, 0x01},
                                                {1045, 0x08}, {1046, 0x04}, {1047, 0x40}};
  // With one bit loaded, exactly one box may be ticked, and saving must give back the same mask.
  // This checks both directions of the mapping for each sensor.
  for (auto [box, bit] : bits) {
    link.replies[k20::K20_GET_ENABLE_MASK] = {0, U32(bit)};
    ASSERT_TRUE(page.LoadEnables());
    for (auto [other, other_bit] : bits) EXPECT_EQ(controls.checked(other), other == box) << box;
    link.calls.clear();
    ASSERT_TRUE(page.SaveEnables());
    EXPECT_EQ(link.calls.at(0).input, U32(bit)) << box;
  }
}

TEST_F(TavrixPage, AFailedConnectionSaysSoDisablesApplyAndStartsNoTimer) {
  // When the pipe does not open, initialisation stops before any request, so the connection
  // message is the only box.
  link.open_ok = false;
  page.OnInitDialog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to connect to \\\\CONSOLE\\Pipe\\VLT_ZRV");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK);
  EXPECT_FALSE(controls.enabled(1049));
  EXPECT_TRUE(controls.timers().empty());
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(TavrixPage, AShortOrFailedReadStopsTheLoadChainWithItsMessage) {
  struct Case {
    DWORD code;
    std::pair<DWORD, std::string> reply;
    const char* text;
    std::vector<DWORD> sent;
  };
  // Each case spoils one reply, and the codes after it must not be sent. Lengths have to match
  // exactly: 28 bytes is one word short of a record, 3 is short of a 4-byte value, and the 8-byte
  // mask is refused for being too long.
  const Case cases[] = {
      {5, {0, std::string(28, '\0')}, "Unable to load Alerts", {5}},
      {7, {1, ""}, "Unable to load Alerts", {5, 6, 7}},
      {11, {0, std::string(3, '\0')}, "Unable to load Watchdog Timer Value", {5, 6, 7, 8, 11}},
      {9, {109, ""}, "Unable to load current temperature and voltage values", {5, 6, 7, 8, 11, 9}},
      {12, {0, std::string(8, '\0')}, "Unable to get values for Enable/Disable checkboxes", {5, 6, 7, 8, 11, 9, 12}},
  };
  for (const auto& c : cases) {
    plat::ControlTable fresh;
    CTavrix loader(fresh, link, "CONSOLE", {});
    fresh.setText(1000, "old");
    // The good reply is put back at the end of the pass, so each case fails at its own code only.
    auto saved = link.replies[c.code];
    link.replies[c.code] = c.reply;
    link.calls.clear();
    boxes.clear();
    EXPECT_FALSE(loader.LoadAll());
    EXPECT_EQ(link.codes(), c.sent) << c.text;
    EXPECT_EQ(texts(), std::vector<std::string>{c.text});
    EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONSTOP);
    // Edit 1000 belongs to the record of code 5. In the case that fails at code 7 that record had
    // already arrived, so the edits may be filled only once all four reads have succeeded.
    if (c.code <= 8) {
      EXPECT_EQ(fresh.text(1000), "old") << "no edit changes when a threshold read fails";
    }
    link.replies[c.code] = saved;
  }
}

TEST_F(TavrixPage, ApplyWritesWatchdogThenTheFourRecordsThenTheEnablesAndReadsBack) {
  page.OnInitDialog();
  link.calls.clear();
  controls.setText(1000, "91.5");
  controls.setText(1024, "0");
  controls.setChecked(1041, false);
  page.OnApplyNow();
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
  // 10 writes the watchdog, 1 to 4 the records and 13 the enables; the rest is the complete load,
  // which shows what the server now holds.
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{10, 1, 2, 3, 4, 13, 5, 6, 7, 8, 11, 9, 12}));
  EXPECT_EQ(link.calls[0].input, U32(0));
  // "91.5" goes out as 9150. The -12 V edit shows 13.00, yet the word sent is -1300, because
  // saving puts the sign back.
  EXPECT_EQ(WordsOf(link.calls[1].input), (Words{9150, 8000, 550, 1300, -1300, 300, 310, 0}));
  // Lower Fatal went out as it came in: -1150 on the -12 V row.
  EXPECT_EQ(WordsOf(link.calls[3].input), (Words{500, 400, 450, 1100, -1150, 200, 210, 0}));
  // Box 1041 owns bit 0x20, so unticking it turns 0x7F into 0x5F.
  EXPECT_EQ(link.calls[5].input, U32(0x7F & ~0x20u));

  // A refused record ends the save there.
  link.calls.clear();
  link.replies[k20::K20_SET_UPPER_WARNING] = {1, ""};
  page.OnApplyNow();
  // Records 3 and 4, the enables and the read-back are all skipped, so what the user typed stays
  // in the edits.
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{10, 1, 2}));
  EXPECT_EQ(texts(), std::vector<std::string>{"Unable to save Alerts"});
  boxes.clear();
  link.calls.clear();
  // Code 2 is still set to fail, but the watchdog is written first, so its refusal is the one
  // reported.
  link.replies[k20::K20_SET_WATCHDOG] = {1, ""};
  page.OnApplyNow();
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{10}));
  EXPECT_EQ(texts(), std::vector<std::string>{"Unable to set Watchdog Timer Value"});
  // The wait cursor must be gone on the failure path as well.
  EXPECT_FALSE(controls.waitCursor());
}

TEST_F(TavrixPage, InvalidInputIsNamedSelectedAndNothingIsSent) {
  page.OnInitDialog();
  struct Case {
    int edit;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {1005, ".5", "\".5\" is not a valid threshold value"},
      {1035, "", "\"\" is not a valid threshold value"},
      // Passes the text rules, but would not fit the record.
      {1018, "99999999999", "\"99999999999\" is not a valid threshold value"},
      {1024, "1.5", "The value entered for the watchdog timer is invalid"},
      {1024, "", "The value entered for the watchdog timer is invalid"},
  };
  for (const auto& c : cases) {
    // The valid text is restored after each case, so the next one starts with a single invalid
    // edit.
    std::string before = controls.text(c.edit);
    controls.setText(c.edit, c.text);
    link.calls.clear();
    boxes.clear();
    page.OnApplyNow();
    // All inputs are checked before the first write, so a bad watchdog value also keeps the
    // thresholds from being sent.
    EXPECT_TRUE(link.calls.empty()) << c.message;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.message);
    EXPECT_EQ(boxes[0].caption, "ERROR");
    EXPECT_EQ(boxes[0].type, plat::MB_OK);
    if (c.edit != 1024) {
      EXPECT_TRUE(controls.state(c.edit).focused);
      // The selection runs to a fixed 10, whatever the length of the text.
      EXPECT_EQ(controls.state(c.edit).selection_last, 10);
    }
    controls.setText(c.edit, before);
  }
  // The first invalid edit in check order is the one named: Upper Fatal before Lower Warning.
  controls.setText(1018, "x");
  // Control ids do not follow the check order: 1032 is an Upper Fatal edit and is checked before
  // 1018, a Lower Warning edit, although its id is higher.
  controls.setText(1032, "y");
  boxes.clear();
  page.OnApplyNow();
  EXPECT_EQ(texts(), std::vector<std::string>{"\"y\" is not a valid threshold value"});
}

TEST_F(TavrixPage, OptionsOfZeroDisableTheirControlsWhichApplyStillWrites) {
  DWORD two = 2, zero = 0;
  // Any value other than zero enables the control, so 2 counts the same as 1.
  SetOption("BiosErrorLog", plat::REG_DWORD, &two, 4);
  SetOption("Slot2Voltage", plat::REG_DWORD, &zero, 4);
  SetOption("Slot1Voltage", plat::REG_SZ, "0", 2);  // not a DWORD: taken as 1
  // The options are read during initialisation, so they have to be in the registry before this
  // call.
  page.OnInitDialog();
  EXPECT_TRUE(controls.enabled(1050));
  EXPECT_TRUE(controls.enabled(1073));
  // Each slot covers its threshold edits, its current value, its enable box and its label, and
  // they change state together.
  for (int id : {1005, 1011, 1017, 1023, 1031, 1046, 1071}) EXPECT_TRUE(controls.enabled(id)) << id;
  for (int id : {1032, 1033, 1034, 1035, 1036, 1047, 1072}) EXPECT_FALSE(controls.enabled(id)) << id;
  link.calls.clear();
  controls.setText(1032, "4.00");
  page.OnApplyNow();
  // Call 0 is the watchdog, so call 1 is the Upper Fatal record; its word 6 is slot 2, where
  // "4.00" becomes 400.
  EXPECT_EQ(WordsOf(link.calls.at(1).input)[6], 400);
  EXPECT_EQ(link.calls.at(5).input, U32(0x7F)) << "the disabled slot 2 box is still written";

  SetOption("BiosErrorLog", plat::REG_DWORD, &zero, 4);
  // Reading the options again applies a changed value without reopening the page.
  page.ReadOptions();
  EXPECT_FALSE(controls.enabled(1050));
  EXPECT_FALSE(controls.enabled(1073));
}

TEST_F(TavrixPage, TheTimerRefreshesOnlyWhileAutoRefreshIsTickedAndOneFailureUnticksIt) {
  page.OnInitDialog();
  link.calls.clear();
  page.OnTimer(1048);
  EXPECT_TRUE(link.calls.empty());

  controls.setChecked(1048, true);
  page.OnAutoRefresh();
  page.OnTimer(1048);
  // One request comes from ticking the box, which loads at once, and the other from the timer
  // tick.
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{9, 9}));

  // The server stops answering; a tick that arrives while the failure box is open (the box's
  // own loop delivers ticks) sends nothing and opens no second box.
  link.replies[k20::K20_GET_CURRENT_VALUES] = {109, ""};
  // The nested tick arrives while the outer OnTimer is still waiting on its box, with busy_ set,
  // so it has to return without a request. Without that guard each box would open another.
  on_box = [&] { page.OnTimer(1048); };
  link.calls.clear();
  page.OnTimer(1048);
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{9}));
  EXPECT_EQ(texts(), std::vector<std::string>{"Unable to load current temperature and voltage values"});
  EXPECT_FALSE(controls.checked(1048));
  page.OnTimer(1048);
  // The count is still 1: the failure unticked the box, so this later tick sent nothing.
  EXPECT_EQ(link.calls.size(), 1u);

  // Ticking the box loads at once; a failure then leaves it ticked.
  on_box = nullptr;
  controls.setChecked(1048, true);
  page.OnAutoRefresh();
  EXPECT_TRUE(controls.checked(1048));
}

TEST_F(TavrixPage, CancelReloadsEverythingAndTheBiosButtonRunsTheDialog) {
  page.OnInitDialog();
  controls.setText(1000, "1.00");
  link.calls.clear();
  page.OnCancel();
  // Cancel sends the complete load again and no write, so the edit typed above is replaced by the
  // server's value.
  EXPECT_EQ(link.codes(), (std::vector<DWORD>{5, 6, 7, 8, 11, 9, 12}));
  EXPECT_EQ(controls.text(1000), "90.00");
  page.OnBiosErrorLog();
  EXPECT_EQ(bios_runs, 1);
}

// An entry's text starts after an 84-byte header, so a reply of exactly 84 bytes is an entry
// without text.
std::string LogReply(const std::string& text) {
  std::string reply(84, '\0');
  reply[0] = 6;
  return reply + text + std::string(4, '\0');
}

TEST_F(TavrixPage, BiosLogListsEachNonEmptyLineAndEndsOnAnEmptyOrEndlessLog) {
  struct Case {
    const char* name;
    std::pair<DWORD, std::string> rewind;
    std::vector<std::pair<DWORD, std::string>> entries;  // then 1100
    bool stays_open;
    std::vector<std::string> lines;
  };
  // Lines are split at CR and LF and empty ones dropped, so "a\r\n\r\nb" gives two lines. A bare
  // entry between two others is skipped and does not end the reading. When no line is left at all,
  // the dialog reports failure just as it does for a refused rewind.
  const Case cases[] = {
      {"two lines", {0, ""}, {{0, LogReply("a\r\n\r\nb")}}, true, {"a", "b"}},
      {"two entries", {0, ""}, {{0, LogReply("first\n")}, {0, std::string(84, '\0')}, {0, LogReply("second")}},
       true, {"first", "second"}},
      {"empty log", {0, ""}, {{1065, ""}}, false, {}},
      {"only bare entries", {0, ""}, {{0, std::string(84, '\0')}}, false, {}},
      {"rewind refused", {1, ""}, {}, false, {}},
  };
  for (const auto& c : cases) {
    plat::ControlTable list;
    link.replies[k20::K20_REWIND_LOG] = c.rewind;
    // Once the queued entries are used up, this fixed reply fails every further read and so ends
    // the log.
    link.replies[k20::K20_NEXT_LOG_ENTRY] = {1100, ""};
    link.queue[k20::K20_NEXT_LOG_ENTRY] = {c.entries.begin(), c.entries.end()};
    boxes.clear();
    CBiosLogDialog dialog(list, link);
    EXPECT_EQ(dialog.OnInitDialog(), c.stays_open) << c.name;
    EXPECT_EQ(list.lines(1051), c.lines) << c.name;
    if (!c.stays_open) {
      EXPECT_EQ(texts(), std::vector<std::string>{"Unable to read BIOS Event Log"}) << c.name;
      EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONSTOP);
    }
  }

  // A peer that answers every read with an entry is cut off, and what it gave is listed.
  link.queue.clear();
  link.replies[k20::K20_REWIND_LOG] = {0, ""};
  link.replies[k20::K20_NEXT_LOG_ENTRY] = {0, LogReply("again")};
  link.calls.clear();
  plat::ControlTable list;
  CBiosLogDialog endless(list, link);
  EXPECT_TRUE(endless.OnInitDialog());
  EXPECT_EQ(list.lines(1051).size(), static_cast<std::size_t>(kMaxBiosLogEntries));
  // The extra request is the rewind that comes before the 4096 reads. Reaching the limit is no
  // failure, so the dialog stays open with the lines it has.
  EXPECT_EQ(link.calls.size(), static_cast<std::size_t>(kMaxBiosLogEntries) + 1);

  // Anything thrown on the way is reported and ends the dialog.
  link.before_reply = [](DWORD code) {
    // The rewind still succeeds, so the exception strikes in the middle of reading. It must not
    // escape OnInitDialog, and it has its own message, different from the one for an unreadable
    // log.
    if (code == k20::K20_NEXT_LOG_ENTRY) throw std::bad_alloc();
  };
  boxes.clear();
  plat::ControlTable other;
  CBiosLogDialog failing(other, link);
  EXPECT_FALSE(failing.OnInitDialog());
  EXPECT_EQ(texts(), std::vector<std::string>{"An error has occured while loading the BIOS Event Log"});
}

}  // namespace
