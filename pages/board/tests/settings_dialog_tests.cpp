// The password, console and pager dialogs over the control table, against a stand-in of the
// earlier service's legacy pipe and the registry of a temporary server machine.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "board_test_support.h"
#include "legacy_requests.h"
#include "plat/controls.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "settings_dialogs.h"
#include "zrv/common.h"

using namespace cfgkpx;

namespace {

// Runs the password dialog and the two settings dialogs on control tables. The console and pager
// dialogs share BoardSettingsDialog and differ by a SettingsForm that names the registry key,
// edits and lists. Opening reads the server's registry into the controls; OnOK sends one legacy
// request and updates the registry copy after the server accepts it. The tests check both
// directions, then the cases where nothing may be sent or stored.
constexpr const char* kServer = "BOARDSRV";
using Values = std::map<std::string, std::string>;  // registry value name -> its text

using test::LegacyServer;

class Dialogs : public ::testing::Test {
 protected:
  // These credentials travel with each settings request, which is why the expected first field
  // below is "admin Secret1".
  void SetUp() override {
    session.machine = kServer;
    session.user_name = "admin";
    session.password = "Secret1";
  }

  static void Store(const char* key_path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, key_path, &key), 0);
    ASSERT_EQ(RegSet(key, name, text.c_str()), 0);
    plat::RegCloseKey(key);
  }
  // Stores a number as a DWORD, the form in which the dialogs keep data bits and stop bits; the
  // overload above stores text.
  static void Store(const char* key_path, const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, key_path, &key), 0);
    ASSERT_EQ(RegSet(key, name, value), 0);
    plat::RegCloseKey(key);
  }
  // The key's values, each as text.
  static Values Stored(const char* key_path) {
    Values out;
    HKEY key = nullptr;
    // A key that cannot be opened gives an empty map, the same as a key without values.
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, key_path, 0, plat::KEY_READ, &key) != 0) return out;
    for (DWORD index = 0;; ++index) {
      char name[200];
      DWORD name_size = sizeof name, type = 0;
      // Zeroed for each value, so text shorter than the buffer ends in a NUL when it is read as a
      // C string below.
      BYTE data[64] = {};
      DWORD size = sizeof data;
      if (plat::RegEnumValue(key, index, name, &name_size, nullptr, &type, data, &size) != 0) break;
      // Numbers become decimal text, so one map can describe both kinds: a DWORD 8 compares as
      // "8". The value's type is lost, so a test that cares about it must read the value itself.
      if (type == plat::REG_DWORD) {
        DWORD value = 0;
        std::memcpy(&value, data, sizeof value);
        out[name] = std::to_string(value);
      } else {
        out[name] = reinterpret_cast<const char*>(data);
      }
    }
    plat::RegCloseKey(key);
    return out;
  }
  // The key holds exactly `values`, written in this order.
  static void Reset(const char* key_path, const Values& values) {
    // Removes values left from an earlier row. The result is ignored because the key may not exist
    // yet.
    plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, key_path);
    for (const auto& [name, text] : values) Store(key_path, name.c_str(), text);
  }

  plat::testkit::TempNet net_{kServer};
  plat::ControlTable controls;
  BoardSession session;
  test::BoxRecorder recorder;
  // Bound to the recorder declared just above, which must therefore come first.
  std::vector<test::Box>& boxes = recorder.boxes;
};

constexpr const char* kBadPassword = "Passwords may only have letters and numbers, and may not be blank.";
constexpr const char* kMismatch =
    "Passwords did not match.  Please make sure the same password is typed in both boxes, or hit Cancel.";

// A blank in the second edit alone is reported as a mismatch, while the same bad text in both
// edits is reported as a bad password.
TEST_F(Dialogs, PasswordRules) {
  struct Case {
    const char* typed;     // into the new password's edit (8 characters at most)
    const char* re_entry;  // into the second edit
    const char* message;   // nullptr: accepted
    const char* taken;
  } cases[] = {
      {"", "", kBadPassword, ""},
      {"ab c", "ab c", kBadPassword, ""},
      {"caf\xc3\xa9", "caf\xc3\xa9", kBadPassword, ""},  // an accented letter
      {"\xe9t\xe9", "\xe9t\xe9", kBadPassword, ""},      // the same as single bytes
      {"pass-1", "pass-1", kBadPassword, ""},
      {"Ab12", "Ab12", nullptr, "Ab12"},
      {"abc", "ABC", kMismatch, ""},  // the match is case-sensitive
      {"Zz09", "Zz09 ", kMismatch, ""},
      {"abcdefghi", "abcdefghi", kMismatch, ""},  // the first edit takes no ninth character
      {"abcdefghi", "abcdefgh", nullptr, "abcdefgh"},
  };
  for (const Case& c : cases) {
    plat::ControlTable table;
    boxes.clear();
    PasswordKPX dialog(table);
    dialog.OnInitDialog();
    // Typed after OnInitDialog so that the edit's limit applies: "abcdefghi" is held as
    // "abcdefgh", which no longer matches nine characters in the second edit but does match eight.
    table.setText(password_id::kNewPassword, c.typed);
    table.setText(password_id::kReEntry, c.re_entry);
    bool ends = dialog.OnOK();
    EXPECT_EQ(ends, c.message == nullptr) << c.typed;
    if (c.message) {
      ASSERT_EQ(boxes.size(), 1u) << c.typed;
      EXPECT_EQ(boxes[0].text, c.message) << c.typed;
      EXPECT_EQ(boxes[0].caption, "Password Error");
      EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
    } else {
      EXPECT_TRUE(boxes.empty()) << c.typed;
    }
    // After a refusal the new password stays empty, so a caller cannot pick up a rejected entry.
    EXPECT_EQ(dialog.new_password(), c.taken) << c.typed;
  }
}

// What a dialog shows for what the server's registry holds.
struct Shown {
  std::vector<std::string> edits;  // in the form's edit order
  // Indexes into the lists, with -1 when nothing is selected.
  int baud, data, stop, parity, flow;
};

// Goes by the form's ids, so it serves both the console's three edits and the pager's five.
Shown Show(const plat::ControlTable& c, const SettingsForm& form) {
  Shown s;
  for (int i = 0; i < form.edit_count; ++i) s.edits.push_back(c.text(form.edits[i].id));
  s.baud = c.selection(form.baud_rate);
  s.data = c.selection(form.data_bits);
  s.stop = c.selection(form.stop_bits);
  s.parity = c.selection(form.parity);
  s.flow = c.selection(form.flow_control);
  return s;
}

TEST_F(Dialogs, SettingsShowWhatTheServerKeeps) {
  // Lengths on both sides of the limits. For the console number, 24 characters are read and the
  // edit then cuts them to 18, while 25 are not read and leave the edit empty. For the pager
  // number, 18 are shown whole and 19 leave it empty.
  const std::string s24(24, '5'), s25(25, '5'), s18(18, 'm'), s19(19, 'm');
  const std::string p16(16, 'p'), p20(20, 'p');
  // A row fills either the text or the number; the empty one is not written.
  struct Value {
    const char* name;
    std::optional<std::string> text;
    std::optional<DWORD> number;
  };
  struct Case {
    const char* what;
    const SettingsForm* form;
    std::vector<Value> stored;
    std::vector<std::string> edits;
    // Expected list positions. Stored values must match an entry exactly: "9600" is entry 4, but
    // "9601" selects nothing, and flow control "x" is entry 2 while "X" selects nothing. Data bits
    // 7 and 8 are entries 0 and 1, as are stop bits 1 and 2.
    int baud, data, stop, parity, flow;
  } cases[] = {
      {"console, stored forms", &kConsoleForm,
       {{"ConsolePhoneNumber", s24, {}}, {"AutoAnswerString", "ATS0=1", {}}, {"ConsoleString", "ATZ", {}},
        {"BaudRate", "9600", {}}, {"DataBits", {}, 8}, {"StopBits", {}, 1}, {"Parity", "E", {}},
        {"FlowControl", "x", {}}},
       {s24.substr(0, 18), "ATS0=1", "ATZ"}, 4, 1, 0, 2, 2},  // the edit holds 18 characters
      {"console, values no entry has", &kConsoleForm,
       {{"ConsolePhoneNumber", s25, {}}, {"BaudRate", "9601", {}}, {"DataBits", {}, 5}, {"StopBits", {}, 3},
        {"Parity", "Even", {}}, {"FlowControl", "X", {}}},
       {"", "", ""}, -1, -1, -1, -1, -1},
      {"console, nothing stored", &kConsoleForm, {}, {"", "", ""}, -1, -1, -1, -1, -1},
      {"console, numbers as texts", &kConsoleForm, {{"BaudRate", "115200", {}}, {"DataBits", {}, 7}, {"StopBits", {}, 2},
        {"Parity", "N", {}}, {"FlowControl", "H", {}}},
       {"", "", ""}, 9, 0, 1, 0, 1},
      {"pager, stored forms", &kPagerForm,
       {{"PhoneNumber", s18, {}}, {"PagerModemString", "ATDT", {}}, {"PagerNumber", "5551234", {}},
        {"ServiceID", "svc", {}}, {"Password", p16, {}}, {"BaudRate", "2400", {}}, {"DataBits", {}, 7},
        {"StopBits", {}, 2}, {"Parity", "O", {}}, {"FlowControl", "N", {}}},
       {s18, "ATDT", "5551234", "svc", p16}, 2, 0, 1, 1, 0},
      {"pager, too long for the buffers", &kPagerForm,
       {{"PhoneNumber", s19, {}}, {"Password", p20, {}}, {"BaudRate", "115200", {}}, {"Parity", "None", {}},
        {"FlowControl", "Hardware", {}}},
       {"", "", "", "", ""}, 9, -1, -1, -1, -1},  // "115200" and its NUL just fit the 7 bytes
  };
  for (const Case& c : cases) {
    for (const Value& v : c.stored) {
      if (v.text) Store(c.form->key, v.name, *v.text);
      if (v.number) Store(c.form->key, v.name, *v.number);
    }
    plat::ControlTable table;
    BoardSettingsDialog dialog(*c.form, table, session);
    dialog.OnInitDialog();
    Shown s = Show(table, *c.form);
    EXPECT_EQ(s.edits, c.edits) << c.what;
    EXPECT_EQ(s.baud, c.baud) << c.what;
    EXPECT_EQ(s.data, c.data) << c.what;
    EXPECT_EQ(s.stop, c.stop) << c.what;
    EXPECT_EQ(s.parity, c.parity) << c.what;
    EXPECT_EQ(s.flow, c.flow) << c.what;
    EXPECT_EQ(table.lines(c.form->baud_rate).size(), 10u);
    EXPECT_EQ(table.lines(c.form->flow_control), (std::vector<std::string>{"None", "Hardware", "xon/xoff"}));
    EXPECT_TRUE(boxes.empty()) << c.what;
    // Clears the key for the next row of the same form. It succeeds even for the row with nothing
    // stored, because opening the dialog makes the key.
    ASSERT_EQ(plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, c.form->key), 0);
  }
}

TEST_F(Dialogs, EditLimitsAndAServerRegistryOutOfReach) {
  // Reached: every edit takes what the form allows.
  {
    ConsoleKPX console(controls, session);
    console.OnInitDialog();
    controls.setText(console_id::kPhoneNumber, std::string(30, '1'));
    EXPECT_EQ(controls.text(console_id::kPhoneNumber).size(), 18u);
    EXPECT_EQ(Stored(kConsoleKey).size(), 0u) << "the key is made, nothing written";
  }
  // Out of reach: the console's edits keep no limit, the pager's are limited before the registry.
  session.machine = "NOWHERE";
  // New tables, because the limits set by the first dialog would still apply to the old one.
  plat::ControlTable console_table, pager_table;
  ConsoleKPX console(console_table, session);
  console.OnInitDialog();
  console_table.setText(console_id::kAutoAnswer, std::string(30, 'a'));
  // All 30 characters stay, since the console dialog sets its limits after it has reached the
  // registry.
  EXPECT_EQ(console_table.text(console_id::kAutoAnswer).size(), 30u);
  PagerKPX pager(pager_table, session);
  pager.OnInitDialog();
  pager_table.setText(pager_id::kPassword, std::string(30, 'p'));
  // The pager dialog sets its limits first, so 30 characters are cut to 16 even without a
  // registry.
  EXPECT_EQ(pager_table.text(pager_id::kPassword).size(), 16u);
  EXPECT_EQ(pager_table.selection(pager_id::kBaudRate), -1);
  // An unreachable registry is not reported when a dialog opens.
  EXPECT_TRUE(boxes.empty());
}

// Types the settings into a dialog's controls: edits in form order, then list selections.
void Type(plat::ControlTable& c, const SettingsForm& form, const std::vector<std::string>& edits, int baud, int data,
          int stop, int parity, int flow) {
  for (int i = 0; i < form.edit_count; ++i) c.setText(form.edits[i].id, edits[i]);
  c.setSelection(form.baud_rate, baud);
  c.setSelection(form.data_bits, data);
  c.setSelection(form.stop_bits, stop);
  c.setSelection(form.parity, parity);
  c.setSelection(form.flow_control, flow);
}

TEST_F(Dialogs, SettingsRequestsAndTheRegistryCopy) {
  // No answer is set up, and the server's default counts as accepted here: the dialogs end without
  // a box and write the registry.
  LegacyServer server;
  struct Case {
    const char* what;
    const SettingsForm* form;
    std::vector<std::string> edits;
    int baud, data, stop, parity, flow;
    DWORD code;
    // Field 1 holds user and password. Field 2 joins the console string and auto answer, or the
    // pager's modem string and service id. Field 3 holds phone, baud rate, parity and flow
    // control, field 4 data and stop bits, and field 5 the pager's number and password. Empty
    // parts keep their separating blanks: "1 300  N" has two blanks where parity is missing.
    std::vector<std::string> fields;  // text fields 1 to 5 as sent
    Values stored;
  } cases[] = {
      {"console, even parity and xon/xoff", &kConsoleForm, {"5551212", "ATS0=1", "ATZ"}, 4, 1, 0, 2, 2, 0x820,
       {"admin Secret1", "ATZ ATS0=1", "5551212 9600 E x", "8 1", ""},
       {{"AutoAnswerString", "ATS0=1"}, {"ConsoleString", "ATZ"}, {"DataBits", "8"}, {"StopBits", "1"},
        {"Parity", "E"}, {"FlowControl", "x"}, {"BaudRate", "9600"}, {"ConsolePhoneNumber", "5551212"}}},
      {"console, nothing selected", &kConsoleForm, {"1", "", ""}, -1, -1, -1, -1, -1, 0x820,
       {"admin Secret1", " ", "1   ", "8 2", ""},
       {{"AutoAnswerString", ""}, {"ConsoleString", ""}, {"DataBits", "8"}, {"StopBits", "2"}, {"Parity", ""},
        {"FlowControl", ""}, {"BaudRate", ""}, {"ConsolePhoneNumber", "1"}}},
      {"pager, all five fields", &kPagerForm, {"5550000", "ATDT", "12345", "svc7", "pw"}, 9, 0, 1, 1, 1, 0x821,
       {"admin Secret1", "ATDT svc7", "5550000 115200 O H", "7 2", "12345 pw"},
       {{"ServiceID", "svc7"}, {"PagerModemString", "ATDT"}, {"DataBits", "7"}, {"StopBits", "2"}, {"Parity", "O"},
        {"FlowControl", "H"}, {"BaudRate", "115200"}, {"PhoneNumber", "5550000"}, {"PagerNumber", "12345"},
        {"Password", "pw"}}},
      {"pager, parity unselected", &kPagerForm, {"1", "2", "3", "4", "5"}, 0, 1, 1, -1, 0, 0x821,
       {"admin Secret1", "2 4", "1 300  N", "8 2", "3 5"},
       {{"ServiceID", "4"}, {"PagerModemString", "2"}, {"DataBits", "8"}, {"StopBits", "2"}, {"Parity", ""},
        {"FlowControl", "N"}, {"BaudRate", "300"}, {"PhoneNumber", "1"}, {"PagerNumber", "3"}, {"Password", "5"}}},
  };
  // The server's record list grows over the rows, so this counts the requests expected so far.
  size_t sent = 0;
  for (const Case& c : cases) {
    plat::ControlTable table;
    BoardSettingsDialog dialog(*c.form, table, session);
    dialog.OnInitDialog();
    Type(table, *c.form, c.edits, c.baud, c.data, c.stop, c.parity, c.flow);
    EXPECT_TRUE(dialog.OnOK()) << c.what;
    EXPECT_TRUE(boxes.empty()) << c.what;
    auto requests = server.Records();
    ASSERT_EQ(requests.size(), ++sent) << c.what;
    const LegacyRecord& r = requests.back();
    EXPECT_EQ(r.code, c.code) << c.what;
    // Request fields count from 1, the vector from 0.
    for (int field = 1; field <= 5; ++field) EXPECT_EQ(TextField(r, field), c.fields[field - 1]) << c.what << field;
    EXPECT_EQ(Stored(c.form->key), c.stored) << c.what;

    // Opened again, the dialog shows what was sent.
    plat::ControlTable again;
    BoardSettingsDialog reopened(*c.form, again, session);
    reopened.OnInitDialog();
    Shown s = Show(again, *c.form);
    EXPECT_EQ(s.edits, c.edits) << c.what;
    EXPECT_EQ(s.baud, c.baud) << c.what;
    // Stored data bits of 8 are list entry 1, so a selection of -1 comes back as 1.
    EXPECT_EQ(s.data, c.data < 0 ? 1 : c.data) << c.what << ": unselected data bits are sent as 8";
    // Unselected stop bits are sent as 2, which is also entry 1.
    EXPECT_EQ(s.stop, c.stop < 0 ? 1 : c.stop) << c.what;
    // Unselected parity is stored as empty text, which matches no entry, so it stays -1 when the
    // dialog is opened again.
    EXPECT_EQ(s.parity, c.parity) << c.what;
    EXPECT_EQ(s.flow, c.flow) << c.what;

    ASSERT_EQ(plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, c.form->key), 0);
  }
}

// A stored 5 has no list entry, so the dialog opens with nothing selected, and OnOK then writes 8
// over it although nobody touched the list. The stop bits, which do have an entry, keep their
// value.
TEST_F(Dialogs, StoredDataBitsOfFiveAreSentAndStoredAsEight) {
  LegacyServer server;
  Store(kConsoleKey, "DataBits", 5);
  Store(kConsoleKey, "StopBits", 1);
  ConsoleKPX dialog(controls, session);
  dialog.OnInitDialog();
  EXPECT_EQ(controls.selection(console_id::kDataBits), -1);
  EXPECT_TRUE(dialog.OnOK());
  ASSERT_EQ(server.Records().size(), 1u);
  EXPECT_EQ(TextField(server.Records()[0], 4), "8 1");
  DWORD bits = 0;
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kConsoleKey, 0, plat::KEY_READ, &key), 0);
  // Read as a DWORD and not through Stored, which would turn the number into text.
  EXPECT_EQ(RegQuery(key, "DataBits", &bits), 0);
  plat::RegCloseKey(key);
  EXPECT_EQ(bits, 8u);
}

// What the server keeps before a settings dialog's OK that must not change it.
const Values kEarlier = {{"ConsoleString", "ATZ"}, {"BaudRate", "2400"}};

TEST_F(Dialogs, ARefusedOrUnsentRequestLeavesTheRegistryCopyAlone) {
  struct Case {
    const char* what;
    bool pipe_up;
    // Two different nonzero values, 1 and 7, both count as a refusal with the same message.
    DWORD status;
    const SettingsForm* form;
    std::string box, caption;
  } cases[] = {
      {"console refused", true, 1, &kConsoleForm, "The BVX on BOARDSRV did not accept the settings.",
       "Console Configuration Error"},
      {"pager refused", true, 7, &kPagerForm, "The BVX on BOARDSRV did not accept the settings.",
       "Pager Configuration Error"},
      {"console, pipe down", false, 0, &kConsoleForm, "Error writing to BVX onBOARDSRV", "Console Configuration Error"},
      {"pager, pipe down", false, 0, &kPagerForm, "Error writing to BVX onBOARDSRV", "Pager Configuration Error"},
  };
  for (const Case& c : cases) {
    Reset(c.form->key, kEarlier);
    // Created per row and gone at its end, so the rows with the pipe down run without a server.
    std::optional<LegacyServer> server;
    if (c.pipe_up) {
      server.emplace();
      server->AnswerAll(c.status);
    }
    boxes.clear();
    plat::ControlTable table;
    BoardSettingsDialog dialog(*c.form, table, session);
    dialog.OnInitDialog();
    std::vector<std::string> edits(c.form->edit_count, "9");
    Type(table, *c.form, edits, 0, 0, 0, 0, 0);
    // Unlike the login dialog, a settings dialog closes even when the request failed; the box is
    // the one sign of it.
    EXPECT_TRUE(dialog.OnOK()) << c.what << ": the dialog still ends";
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0].text, c.box) << c.what;
    EXPECT_EQ(boxes[0].caption, c.caption) << c.what;
    EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION) << c.what;
    if (server) {
      EXPECT_EQ(server->Records().size(), 1u) << c.what;
    }
    // Shows that neither opening the dialog nor the failed OnOK changed the stored values.
    EXPECT_EQ(Stored(c.form->key), kEarlier) << c.what;
  }
}

// User, blank and password must fit in 39 characters. With 30 + 1 + 8 = 39 the request goes out;
// with 31 + 1 + 8 = 40 it does not. The row names count the blank, whereas the message speaks of
// 38 characters without it.
TEST_F(Dialogs, WhatCannotTravelWholeIsNotSent) {
  LegacyServer server;
  struct Case {
    const char* what;
    std::string user, password;
    std::string blank_edit;  // typed into the pager's service id
    bool sent;
    // Credentials that cannot be sent end the dialog, because they are not entered here. A blank
    // in one of its own entries keeps it open.
    bool ends;
  } cases[] = {
      {"39 characters together", std::string(30, 'u'), std::string(8, 'p'), "svc", true, true},
      {"40 characters together", std::string(31, 'u'), std::string(8, 'p'), "svc", false, true},
      {"a 45-character user", std::string(45, 'u'), "pw", "svc", false, true},
      {"a blank in the password", "admin", "two words", "svc", false, true},
      {"a blank in an entry", "admin", "pw", "my svc", false, false},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    boxes.clear();
    // Needed before each row, because an accepted row replaces the registry copy.
    Reset(kPagerKey, kEarlier);
    session.user_name = c.user;
    session.password = c.password;
    plat::ControlTable table;
    PagerKPX dialog(table, session);
    dialog.OnInitDialog();
    Type(table, kPagerForm, {"1", "2", "3", c.blank_edit, "5"}, 0, 0, 0, 0, 0);
    EXPECT_EQ(dialog.OnOK(), c.ends) << c.what;
    if (c.sent) {
      // Raised for accepted rows alone, so a refused row is compared with the unchanged count.
      ++sent;
      EXPECT_TRUE(boxes.empty()) << c.what;
      ASSERT_EQ(server.Records().size(), sent) << c.what;
      EXPECT_EQ(TextField(server.Records().back(), 1), c.user + " " + c.password) << c.what;
      continue;
    }
    EXPECT_EQ(server.Records().size(), sent) << c.what << ": nothing sent";
    EXPECT_EQ(Stored(kPagerKey), kEarlier) << c.what;
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0].caption, "Pager Configuration Error");
    EXPECT_EQ(boxes[0].text.find(c.password), std::string::npos) << "the password is never shown";
    // The expected message follows from whether the dialog ends: the credentials message when it
    // does, the Service ID message when it stays open.
    const char* expected = c.ends ? "The user name and password cannot be sent to the BVX on BOARDSRV: together they "
                                    "may have at most 38 characters, and no blanks. Nothing was sent."
                                  : "The Service ID may not contain blanks.";
    EXPECT_EQ(boxes[0].text, expected) << c.what;
  }
}

}  // namespace
