// Modal dialogs: created only with a driver, run on the caller's thread, timers on the clock.
#include "plat/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/errors.h"

using namespace plat;

namespace {

constexpr WORD kTemplate = 7;
constexpr int kLabel = 100;
constexpr int kCount = 101;
constexpr int kCancel = 2;

// What one dialog saw: its thread, the ticks of its timers and the messages it handled.
struct Seen {
  std::thread::id thread;
  LPARAM init_param = 0;
  int ticks = 0;          // of timer 1, through its timer procedure
  int untimed_ticks = 0;  // of timer 2, through the dialog procedure
  bool kill_after_first = false;
  DWORD first_tick = 0, last_tick = 0;
};

void CountingTimer(HWND dialog, UINT message, UINT_PTR id, DWORD tick) {
  auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtr(dialog, DWLP_USER));
  ASSERT_EQ(message, WM_TIMER);
  ASSERT_EQ(id, 1u);
  EXPECT_EQ(seen->thread, std::this_thread::get_id());
  if (seen->ticks++ == 0) seen->first_tick = tick;
  seen->last_tick = tick;
  SetDlgItemText(dialog, kCount, std::to_string(seen->ticks).c_str());
}

INT_PTR TestDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* seen = reinterpret_cast<Seen*>(lparam);
      seen->init_param = lparam;
      seen->thread = std::this_thread::get_id();
      SetWindowLongPtr(dialog, DWLP_USER, lparam);
      SetTimer(dialog, 1, 1000, CountingTimer);
      if (seen->kill_after_first) SetTimer(dialog, 2, 500, nullptr);
      SetDlgItemText(dialog, kLabel, "started");
      return TRUE;
    }
    case WM_TIMER: {
      auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtr(dialog, DWLP_USER));
      EXPECT_EQ(wparam, 2u);
      ++seen->untimed_ticks;
      KillTimer(dialog, 1);  // from now on only timer 2 ticks
      KillTimer(dialog, 2);
      SetTimer(dialog, 3, 10, [](HWND d, UINT, UINT_PTR, DWORD) { EndDialog(d, 99); });
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == kCancel) {
        EndDialog(dialog, 42);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dialog::register_template(nullptr, kTemplate,
                              {"Counting", WS_POPUP | WS_CAPTION, 100, 50,
                               {{dialog::Control::Kind::PushButton, kCancel, "Cancel"},
                                {dialog::Control::Kind::LeftText, kLabel, "..."},
                                {dialog::Control::Kind::CenteredText, kCount, "..."},
                                {dialog::Control::Kind::GroupBox, -1, ""}}});
  }
  void SetUp() override { clock::set_scale(100); }
  void TearDown() override {
    dialog::set_driver(nullptr);
    clock::set_scale(1);
  }
  // Runs the dialog on another thread with a bounded wait, so a loop that never ends fails.
  static INT_PTR run(Seen* seen) {
    auto done = std::async(std::launch::async, [seen] {
      return DialogBoxParam(nullptr, MAKEINTRESOURCE(kTemplate), nullptr, TestDialogProc,
                            reinterpret_cast<LPARAM>(seen));
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not end";
      std::abort();
    }
    return done.get();
  }
};

TEST_F(DialogTest, WithoutADesktopOrATemplateNoDialogIsCreated) {
  Seen seen;
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(kTemplate), nullptr, TestDialogProc,
                           reinterpret_cast<LPARAM>(&seen)), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(seen.thread, std::thread::id());  // the procedure was never called

  dialog::set_driver(std::make_shared<dialog::ScriptedDriver>(0));
  EXPECT_EQ(DialogBox(nullptr, MAKEINTRESOURCE(kTemplate + 1), nullptr, TestDialogProc), -1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(seen.thread, std::thread::id());
}

TEST_F(DialogTest, TicksComeOnTheDialogsThreadEveryPeriodUntilTheButtonEndsIt) {
  auto driver = std::make_shared<dialog::ScriptedDriver>(3, kCancel);
  dialog::set_driver(driver);
  Seen seen;
  EXPECT_EQ(run(&seen), 42);
  EXPECT_EQ(seen.init_param, reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen.ticks, 3);
  // Two periods of 1000 clock ms lie between the first and the third tick.
  EXPECT_GE(seen.last_tick - seen.first_tick, 1800u);  // the tick count moves in steps of 100 here

  auto sessions = driver->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(s.caption, "Counting");
  EXPECT_EQ(s.texts_of(kLabel), std::vector<std::string>{"started"});
  EXPECT_EQ(s.texts_of(kCount), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.result, 42);

  // The window is gone with its loop.
  EXPECT_EQ(SetTimer(s.dialog, 1, 1000, CountingTimer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessage(s.dialog, WM_COMMAND, kCancel, 0));
  EXPECT_FALSE(SetDlgItemText(s.dialog, kCount, "x"));
}

TEST_F(DialogTest, AKilledTimerNeverTicksAgain) {
  // Timer 2 (no procedure: WM_TIMER to the dialog) fires at 500 ms, before timer 1's first tick,
  // and kills both; timer 3 then ends the dialog.
  dialog::set_driver(std::make_shared<dialog::ScriptedDriver>());
  Seen seen;
  seen.kill_after_first = true;
  EXPECT_EQ(run(&seen), 99);
  EXPECT_EQ(seen.untimed_ticks, 1);
  EXPECT_EQ(seen.ticks, 0);
}

TEST_F(DialogTest, DialogsOnTwoThreadsKeepTheirOwnTimersAndTexts) {
  auto driver = std::make_shared<dialog::ScriptedDriver>(4, kCancel);
  dialog::set_driver(driver);
  Seen a, b;
  auto first = std::async(std::launch::async, [&] { return run(&a); });
  auto second = std::async(std::launch::async, [&] { return run(&b); });
  EXPECT_EQ(first.get(), 42);
  EXPECT_EQ(second.get(), 42);
  EXPECT_NE(a.thread, b.thread);
  EXPECT_EQ(a.ticks, 4);
  EXPECT_EQ(b.ticks, 4);
  for (const auto& s : driver->sessions())
    EXPECT_EQ(s.texts_of(kCount), (std::vector<std::string>{"1", "2", "3", "4"}));
}

}  // namespace
