#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/dialog.h"
#include "plat/errors.h"

using namespace plat;

namespace {

const DialogTemplate kCounter{7, "Counting", WS_POPUP | WS_CAPTION, 100, 50,
                              {{IDCANCEL, "BUTTON", "Cancel", BS_PUSHBUTTON}, {10, "STATIC", "...", SS_CENTER}}};

// Counts down from the value given at creation; ends with 99 at 0, with 0 on Cancel.
INT_PTR counter_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtr(window, DWLP_USER, l);
      SetTimer(window, 1, 1000, nullptr);
      return TRUE;
    case WM_TIMER: {
      LONG_PTR left = GetWindowLongPtr(window, DWLP_USER) - 1;
      SetWindowLongPtr(window, DWLP_USER, left);
      SetDlgItemText(window, 10, std::to_string(left).c_str());
      if (left <= 0) {
        KillTimer(window, 1);
        EndDialog(window, 99);
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(w) == IDCANCEL) {
        KillTimer(window, 1);
        EndDialog(window, 0);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::set_scale(1000.0); }
  void TearDown() override {
    dialog::set_driver(nullptr);
    clock::set_scale(1.0);
  }
};

}  // namespace

TEST_F(DialogTest, WithoutADesktopADialogCannotBeCreated) {
  SetLastError(0);
  EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kCounter, nullptr, counter_procedure, 3), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DialogTest, TimersRunOnThePlatformClockUntilTheDialogEnds) {
  auto driver = std::make_shared<dialog::ScriptedDriver>();
  dialog::set_driver(driver);
  auto real_start = std::chrono::steady_clock::now();
  DWORD start = GetTickCount();
  EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kCounter, nullptr, counter_procedure, 30), 99);
  EXPECT_GE(GetTickCount() - start, 30000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
  auto shown = driver->texts_of(10);
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown.front(), "29");
  EXPECT_EQ(shown.back(), "0");
}

TEST_F(DialogTest, TheDriverPressesButtons) {
  for (int ticks : {0, 3}) {
    auto driver = std::make_shared<dialog::ScriptedDriver>(ticks, IDCANCEL);
    dialog::set_driver(driver);
    EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kCounter, nullptr, counter_procedure, 30), 0);
    EXPECT_EQ(driver->texts_of(10).size(), static_cast<std::size_t>(ticks));
    EXPECT_EQ(driver->dialogs_shown(), 1u);
  }
}

TEST_F(DialogTest, AnotherThreadCanEndADialog) {
  struct Catch : dialog::Driver {
    std::atomic<HWND> window{nullptr};
    int shown(const dialog::View& v) override {
      window = v.window;
      return 0;
    }
  };
  auto driver = std::make_shared<Catch>();
  dialog::set_driver(driver);
  clock::set_scale(1.0);  // the countdown would take an hour
  std::thread ender([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!driver->window && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EndDialog(driver->window, 5);
  });
  EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kCounter, nullptr, counter_procedure, 3600), 5);
  ender.join();
  EXPECT_FALSE(EndDialog(driver->window, 1)) << "the window is gone";
}
