// The login dialog's logic on a control table: remembered logins in the console machine's
// registry, the checks of what was entered, the network login against a stand-in of the server's
// request pipe and the modem login over this machine's modem server to a board's console.
#include "login_kpx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_test_support.h"
#include "plat/clock.h"
#include "plat/registry.h"

using namespace cfgkpx;
using namespace cfgkpx::test;

namespace {

// Drives LoginKPX without a window. A test opens the dialog on a ControlTable, enters text and
// calls OnOK, then checks the session, the recorded message boxes, the registry and the requests
// that reached the server. The Login fixture holds that shared state, and ModemLogin adds a board
// reached by modem. The dialog must be opened before text is entered, because opening fills the
// fields and decides whether the phone field is enabled.
const std::string kKey = std::string(kPreviousLoginsKey) + "\\" + kMachine;

// Builds a session apart from the fixture's. Credentials passed here are the earlier ones, so a
// test can tell whether OnOK replaced them or left them alone.
BoardSession Session(int mode, std::string user = "", std::string password = "", std::string phone = "") {
  BoardSession s;
  s.machine = kMachine;
  s.mode = mode;
  s.user_name = std::move(user);
  s.password = std::move(password);
  s.phone = std::move(phone);
  return s;
}

// Declaration order matters here: the temporary machine is built first and destroyed last, and the
// dialog comes after the controls and session it works on.
class Login : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT and before the members are destroyed, so the console closes
  // while the board and machine still exist. The clock scale is not fixture state and would carry
  // over into later tests if it were not put back to 1.
  void TearDown() override {
    if (session.console) KpxTerminateConnection(session.console);
    plat::clock::set_scale(1);
  }
  // Sets the machine and mode after the dialog was constructed. This works because the dialog
  // takes them from the session when it is opened, so both must be set before OnInitDialog.
  void Open(int mode) {
    session.machine = kMachine;
    session.mode = mode;
    dialog.OnInitDialog();
  }
  void Enter(const std::string& user, const std::string& password, const std::string& phone = "") {
    controls.setText(login_id::kUserId, user);
    controls.setText(login_id::kPassword, password);
    // A disabled phone field is left as it is, as it would be for a person typing. In network mode
    // the remembered number therefore stays in the field and is what OnOK picks up.
    if (controls.enabled(login_id::kPhone)) controls.setText(login_id::kPhone, phone);
  }
  // Every value under the remembered-logins key, name -> text.
  std::map<std::string, std::string> Remembered() {
    std::map<std::string, std::string> values;
    HKEY key = nullptr;
    // A missing key and a key without values both give an empty map; KeyExists tells the two
    // apart.
    if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, kKey.c_str(), &key) != 0) return values;
    for (DWORD i = 0;; ++i) {
      char name[200];
      // The sizes are both input and output of RegEnumValue, so they are set afresh for each
      // value; otherwise a short name would shrink the room for the next one.
      DWORD name_size = sizeof name, type = 0;
      BYTE data[1000];
      DWORD size = sizeof data;
      if (plat::RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &size) != 0) break;
      // The stored size counts the final NUL, so strnlen drops it: "admin" comes back as 6 bytes
      // and becomes a 5-character string.
      values[name] = std::string(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), size));
    }
    plat::RegCloseKey(key);
    return values;
  }
  bool KeyExists() {
    HKEY key = nullptr;
    if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, kKey.c_str(), &key) != 0) return false;
    plat::RegCloseKey(key);
    return true;
  }
  // Puts a value in place as an earlier login would have left it, so it must run before the dialog
  // is opened.
  void Remember(const char* name, const std::string& value) {
    HKEY key = nullptr;
    // A failure here leaves this helper, not the test that called it; the test is still marked as
    // failed.
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, kKey.c_str(), &key), 0);
    // The size includes the terminating NUL, as REG_SZ data expects.
    plat::RegSetValueEx(key, name, 0, plat::REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    plat::RegCloseKey(key);
  }

  plat::testkit::TempNet net_{kMachine};
  BoxRecorder recorder_;
  // Refers to the recorder's own list, so clearing it resets the recorder between attempts.
  std::vector<Box>& boxes = recorder_.boxes;
  plat::ControlTable controls;
  BoardSession session;
  LoginKPX dialog{controls, session};
};

// OnOK is not called, so the key found here was made by opening the dialog alone.
TEST_F(Login, ANewServerStartsEmptyAndLeavesAnEmptyKeyNetworkModeDisablesThePhone) {
  Open(MODE_NETWORK);
  EXPECT_TRUE(KeyExists());
  EXPECT_TRUE(Remembered().empty());
  EXPECT_EQ(controls.text(login_id::kUserId), "");
  EXPECT_EQ(controls.text(login_id::kPhone), "");
  EXPECT_FALSE(controls.enabled(login_id::kPhone));
  EXPECT_FALSE(controls.enabled(login_id::kPhoneLabel));
  EXPECT_TRUE(boxes.empty());

  // Modem mode gets its own table, so the phone field disabled by the network opening cannot
  // influence the result.
  plat::ControlTable modem_controls;
  BoardSession modem = Session(MODE_MODEM);
  LoginKPX modem_dialog(modem_controls, modem);
  modem_dialog.OnInitDialog();
  EXPECT_TRUE(modem_controls.enabled(login_id::kPhone));
  EXPECT_TRUE(modem_controls.enabled(login_id::kPhoneLabel));
}

// The limit is 200 bytes with the NUL: 199 characters fill it exactly, while 200 would need 201
// bytes. A longer name is shown as empty, not cut short.
TEST_F(Login, RememberedFieldsShowOnlyWhenTheyFitTheBuffer) {
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "admin"}, {std::string(199, 'a'), std::string(199, 'a')}, {std::string(200, 'a'), ""},
      {std::string(250, 'a'), ""}};
  for (const auto& [stored, shown] : cases) {
    Remember("UserName", stored);
    Remember("Phone", "5551234");
    plat::ControlTable fresh;
    BoardSession s = Session(MODE_MODEM);
    LoginKPX d(fresh, s);
    d.OnInitDialog();
    EXPECT_EQ(fresh.text(login_id::kUserId), shown) << stored.size();
    // The phone is still read after a user name that did not fit.
    EXPECT_EQ(fresh.text(login_id::kPhone), "5551234");
    EXPECT_EQ(fresh.text(login_id::kPassword), "");
  }
}

// The rows also fix the order of the checks: with everything empty the user name is reported, and
// in modem mode a missing user name is reported before a missing phone number.
TEST_F(Login, WhatIsRefusedBeforeAnythingIsStoredOrSent) {
  struct Case {
    int mode;
    std::string user, password, phone;
    const char* text;  // the box, or nullptr when the login goes ahead
    UINT icon;
  };
  const std::string long40(40, 'x'), long39(39, 'x');
  // The accepted rows must stay last. They store the user name although the server refuses them,
  // and a refused row after them would then fail the check that nothing is remembered.
  const Case cases[] = {
      {MODE_NETWORK, "", "pw", "", "No username specified.", plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "", "", "", "No username specified.", plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "admin", "", "", "No password specified.", plat::MB_ICONEXCLAMATION},
      {MODE_MODEM, "admin", "pw", "", "No phone number specified.", plat::MB_ICONINFORMATION},
      {MODE_MODEM, "", "pw", "", "No username specified.", plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "ad min", "pw", "", "The User Id must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, " admin", "pw", "", "The User Id must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_MODEM, long40, "pw", "1", "The User Id must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "admin", "pass word", "", "The password must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "admin", "pw\t", "", "The password must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, "admin", long40, "", "The password must not hold a blank and may have at most 39 characters.",
       plat::MB_ICONEXCLAMATION},
      {MODE_NETWORK, long39, long39, "", nullptr, 0},
      {MODE_NETWORK, "admin", "pw", "", nullptr, 0},  // network mode needs no phone
  };
  LegacyServer server;
  // Status 1 makes the server refuse the login, so OnOK returns false for accepted rows too. What
  // separates them from the others is the one request that was sent.
  server.Answer(LEGACY_CHECK_LOGIN, Status(1));
  for (const Case& c : cases) {
    plat::ControlTable table;
    BoardSession s = Session(c.mode, "before", "old", "0");
    LoginKPX d(table, s);
    d.OnInitDialog();
    table.setText(login_id::kUserId, c.user);
    table.setText(login_id::kPassword, c.password);
    table.setText(login_id::kPhone, c.phone);
    boxes.clear();
    // The server keeps its requests over all rows, so each row compares with the count taken just
    // before its OnOK.
    std::size_t sent = server.Requests().size();
    EXPECT_FALSE(d.OnOK()) << c.user;
    if (!c.text) {
      EXPECT_EQ(server.Requests().size(), sent + 1) << c.user;
      EXPECT_EQ(s.user_name, c.user);
      continue;
    }
    // Must be an ASSERT, since the next lines index the first box.
    ASSERT_EQ(boxes.size(), 1u) << c.text;
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, "ERROR");
    EXPECT_EQ(boxes[0].type, plat::MB_OK | c.icon) << c.text;
    EXPECT_EQ(server.Requests().size(), sent) << "nothing sent: " << c.text;
    EXPECT_TRUE(Remembered().empty()) << "nothing stored: " << c.text;
    EXPECT_EQ(s.user_name, "before");
    EXPECT_EQ(s.password, "old");
    EXPECT_EQ(s.phone, "0");
    EXPECT_EQ(table.text(login_id::kUserId), c.user) << "the dialog keeps what was entered";
  }
}

// The remembered phone makes a full round: from the registry into the disabled field, from there
// into the session, and back into the registry.
TEST_F(Login, NetworkLoginChecksWithTheServerAndRemembersAllButThePassword) {
  Remember("Phone", "5550000");
  LegacyServer server;
  server.Answer(LEGACY_CHECK_LOGIN, Status(0));
  Open(MODE_NETWORK);
  EXPECT_EQ(controls.text(login_id::kPhone), "5550000") << "the disabled field keeps the remembered number";
  Enter("admin", "s3cret");
  EXPECT_TRUE(dialog.OnOK());
  EXPECT_TRUE(boxes.empty());
  auto requests = server.Records();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, LEGACY_CHECK_LOGIN);
  EXPECT_EQ(TextField(requests[0], 1), "admin");
  EXPECT_EQ(TextField(requests[0], 2), "s3cret");
  EXPECT_EQ(session.user_name, "admin");
  EXPECT_EQ(session.password, "s3cret");
  EXPECT_EQ(session.phone, "5550000");
  EXPECT_EQ(session.console, nullptr);
  // Comparing the whole map shows that no value holds the password.
  EXPECT_EQ(Remembered(), (std::map<std::string, std::string>{{"Phone", "5550000"}, {"UserName", "admin"}}));
  EXPECT_FALSE(controls.waitCursor());
}

// Session and registry are updated whatever the server answers. The phone, empty here, is stored
// as an empty value and not left out.
TEST_F(Login, AFailedNetworkLoginStaysOpenButStillReplacesTheCredentialsAndTheRememberedUser) {
  LegacyServer server;
  server.Answer(LEGACY_CHECK_LOGIN, Status(1));
  Open(MODE_NETWORK);
  Enter("admin", "wrong");
  EXPECT_FALSE(dialog.OnOK());
  ASSERT_EQ(boxes.size(), 1u) << "a refused login: only the login-failed box";
  EXPECT_EQ(boxes[0].text, "Login Attempt Failed.  Possible Causes:\n1.UserId or password failed\n2.KPX not responding\n");
  EXPECT_EQ(boxes[0].caption, std::string(kMachine) + " ERROR");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONINFORMATION);
  EXPECT_EQ(session.user_name, "admin");
  EXPECT_EQ(session.password, "wrong");
  EXPECT_EQ(Remembered(), (std::map<std::string, std::string>{{"Phone", ""}, {"UserName", "admin"}}));
  EXPECT_FALSE(controls.waitCursor());
  EXPECT_EQ(controls.text(login_id::kPassword), "wrong");
}

TEST_F(Login, AnUnreachableServerSaysSoBeforeTheLoginFailedBox) {
  Open(MODE_NETWORK);  // no server on the pipe
  Enter("admin", "pw");
  EXPECT_FALSE(dialog.OnOK());
  // The pipe error comes first, then the general box that a refused login also shows.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Could not connect to pipe.");
  EXPECT_EQ(boxes[1].caption, std::string(kMachine) + " ERROR");
}

TEST_F(Login, ARegistryThatRefusesTheKeyIsSilentAndTheLoginGoesOn) {
  // A REG_MULTI_SZ list needs two NULs, one ending its single entry and one ending the list.
  std::string blocked = std::string(kPreviousLoginsKey) + '\0' + '\0';
  // Must be written before Open, because opening the dialog is what tries to create the key.
  ASSERT_EQ(plat::registry::write_value(net_.root(), plat::settings::kKey, plat::settings::kFailCreateKeys,
                                        plat::REG_MULTI_SZ, std::vector<BYTE>(blocked.begin(), blocked.end())),
            0);
  LegacyServer server;
  server.Answer(LEGACY_CHECK_LOGIN, Status(0));
  Open(MODE_NETWORK);
  Enter("admin", "pw");
  EXPECT_TRUE(dialog.OnOK());
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(KeyExists());
}

class ModemLogin : public Login {
 protected:
  // Runs after the members are built, so the board is set up at normal clock speed. The inherited
  // TearDown restores the scale.
  void SetUp() override { plat::clock::set_scale(20); }
  // Uses net_ from the base class, which is built before this member and destroyed after it.
  ModemBoard modem_{net_, kMachine};
};

TEST_F(ModemLogin, ConnectsThePagesConsoleSessionByThePhoneNumber) {
  Open(MODE_MODEM);
  Enter(ModemBoard::kUser, ModemBoard::kPassword, ModemBoard::kNumber);
  EXPECT_TRUE(dialog.OnOK());
  EXPECT_TRUE(boxes.empty());
  ASSERT_NE(session.console, nullptr);
  EXPECT_TRUE(modem_.Board().LoggedIn());
  EXPECT_EQ(session.phone, ModemBoard::kNumber);
  EXPECT_EQ(Remembered(),
            (std::map<std::string, std::string>{{"Phone", ModemBoard::kNumber}, {"UserName", ModemBoard::kUser}}));
  TemperatureRecord t;
  // Reading the temperatures shows that the console session works and is not just a non-null
  // handle. TearDown closes it.
  EXPECT_TRUE(KpxConsoleGetTemperatures(session.console, &t));
}

TEST_F(ModemLogin, ARefusedLoginShowsTheConsoleErrorThenTheThreeCauses) {
  Open(MODE_MODEM);
  Enter(ModemBoard::kUser, "wrong", ModemBoard::kNumber);
  EXPECT_FALSE(dialog.OnOK());
  EXPECT_EQ(session.console, nullptr);
  // The console's own error comes first, then the list of causes, which has a third entry in modem
  // mode.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, KpxErrorText(KPX_ERROR_LOGIN_REJECTED));
  EXPECT_EQ(boxes[0].caption, std::string(kMachine) + " (ERROR)");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONINFORMATION);
  EXPECT_EQ(boxes[1].text,
            "Login Attempt Failed.  Possible Causes:\n1.UserId or password failed\n2.KPX not responding\n3.Tollan not "
            "available");
  EXPECT_EQ(boxes[1].caption, std::string(kMachine) + " ERROR");
  EXPECT_EQ(session.password, "wrong");
  EXPECT_FALSE(controls.waitCursor());

  // A number nobody answers is a connection failure, not a success.
  boxes.clear();
  // The same dialog is used again, so this also shows that a failed attempt leaves it ready for
  // another.
  Enter(ModemBoard::kUser, ModemBoard::kPassword, "5559999");
  EXPECT_FALSE(dialog.OnOK());
  EXPECT_EQ(session.console, nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  // The exact error is left open; the test just rules out the text for code 0.
  EXPECT_NE(boxes[0].text, KpxErrorText(0));
}

}  // namespace
