// The board page in modem mode over the driver library's real console API, against a board on a
// line of this machine's modem server: the login loads the board's thresholds and readings, an
// apply changes what the board holds, and the logout ends the board's session.
#include <gtest/gtest.h>

#include "board_test_support.h"
#include "configure_kpx.h"
#include "plat/clock.h"

using namespace cfgkpx;
using namespace cfgkpx::id;
using cfgkpx::test::ModemBoard;

namespace {

TEST(BoardPageOverTheModem, LoginShowsTheBoardApplyChangesItLogoutEndsTheSession) {
  plat::testkit::TempNet net{"SRV1"};
  plat::clock::set_scale(20);
  ModemBoard modem(net, "SRV1");
  cfgkpx::test::BoxRecorder boxes;
  plat::ControlTable c;
  BoardSession session;
  session.machine = "SRV1";
  session.mode = MODE_MODEM;
  ZrvConsole console;
  BoardDialogs dialogs;
  dialogs.login = [](BoardSession& s) -> INT_PTR {
    s.user_name = ModemBoard::kUser;
    s.password = ModemBoard::kPassword;
    s.phone = ModemBoard::kNumber;
    return KpxConsoleConnect(&s.console, KPX_TRANSPORT_MODEM, s.phone.c_str(), nullptr, s.user_name.c_str(),
                             s.password.c_str(), 1) == 0;
  };
  ConfigureKPX page(c, session, console, dialogs);
  page.OnInitDialog();
  page.OnShowWindow();
  page.OnLogin();
  ASSERT_TRUE(page.logged_in()) << (boxes.texts().empty() ? "" : boxes.texts().front());
  EXPECT_TRUE(boxes.texts().empty()) << boxes.texts().front();
  EXPECT_TRUE(modem.Board().LoggedIn());

  // The board's own values: on-board sensor 5.0 / 40.0, rate 2.0 from 35.0; the +5 V rail 4.75 to
  // 5.25, the -5 V rail -5.25 to -4.75 shown as magnitudes.
  const std::pair<int, const char*> shown[] = {{kTempLow, "5.0"},      {kTempHigh, "40.0"},  {kTempRising, "2.0"},
                                               {kTempStart, "35.0"},   {kRemoteHigh, "45.0"}, {kPlus5Low, "4.75"},
                                               {kPlus5High, "5.25"},   {kMinus5Low, "5.25"}, {kMinus5High, "4.75"},
                                               {kTempCurrent, "25.3"}, {kPlus5Current, "5.02"},
                                               {kMinus12Current, "12.05"}};
  for (auto [edit, text] : shown) EXPECT_EQ(c.text(edit), text) << edit;
  EXPECT_EQ(c.text(kPowerDown), "Power Down");
  EXPECT_TRUE(c.enabled(kServerReboot));

  c.setText(kTempHigh, "45.5");
  c.setText(kPlus5Low, "4.50");
  c.setText(kMinus12High, "11.25");
  page.OnApplyNow();
  EXPECT_TRUE(boxes.texts().empty()) << boxes.texts().front();
  boardsim::ConsoleBoardState state = modem.Board().State();
  EXPECT_DOUBLE_EQ(state.temperatures[0].upper, 45.5);
  EXPECT_DOUBLE_EQ(state.voltages[0].lower, 4.5);
  EXPECT_DOUBLE_EQ(state.voltages[3].upper, -11.25);

  page.OnLogin();  // out
  EXPECT_FALSE(page.logged_in());
  EXPECT_EQ(session.console, nullptr);
  EXPECT_TRUE(modem.Board().WaitIdle());
  EXPECT_FALSE(modem.Board().LoggedIn());
}

}  // namespace
