#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/controls.h"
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

namespace {

// A dialog without timers: it waits until something ends it.
INT_PTR waiting_procedure(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

template <class F>
bool wait_until(std::mutex& m, std::condition_variable& cv, std::chrono::milliseconds limit, F done) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, limit, done);
}

}  // namespace

// Another thread sets a text while the owner ends the dialog: the text reaches the driver before
// the end does, and the owner returns only once that call is done. The test drops the driver as
// soon as the owner returns, so a call still under way would run on a freed driver (ASan).
TEST_F(DialogTest, ATextSetByAnotherThreadIsDoneBeforeTheDialogEnds) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    HWND window = nullptr;
    bool in_text_set = false, release = false, ended = false, owner_returned = false;
    bool ended_during_text_set = false;
  };
  auto seen = std::make_shared<Seen>();
  struct Racer : dialog::Driver {
    std::shared_ptr<Seen> seen;
    std::string last;
    explicit Racer(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    int shown(const dialog::View& v) override {
      std::lock_guard lock(seen->m);
      seen->window = v.window;
      seen->cv.notify_all();
      return 0;
    }
    void text_set(const dialog::View&, int, const std::string& text) override {
      auto s = seen;  // outlives this driver, should it be freed under the call
      std::unique_lock lock(s->m);
      s->in_text_set = true;
      s->cv.notify_all();
      s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s->release; });
      s->in_text_set = false;
      last = text;  // a member: the driver must still be there
    }
    void ended(const dialog::View&) override {
      std::lock_guard lock(seen->m);
      seen->ended = true;
      seen->ended_during_text_set = seen->in_text_set;
      seen->cv.notify_all();
    }
  };
  auto driver = std::make_shared<Racer>(seen);
  dialog::set_driver(driver);
  clock::set_scale(1.0);
  INT_PTR result = 0;
  std::thread owner([&] {
    result = DialogBoxIndirectParam(nullptr, &kCounter, nullptr, waiting_procedure, 0);
    std::lock_guard lock(seen->m);
    seen->owner_returned = true;
    seen->cv.notify_all();
  });
  const auto limit = std::chrono::seconds(5);
  ASSERT_TRUE(wait_until(seen->m, seen->cv, limit, [&] { return seen->window != nullptr; }));
  HWND window = seen->window;
  std::thread texter([window] { SetDlgItemText(window, 10, "late"); });
  ASSERT_TRUE(wait_until(seen->m, seen->cv, limit, [&] { return seen->in_text_set; }));
  EXPECT_TRUE(EndDialog(window, 7));
  // The owner must not get past the text under way (a bounded look: it would be quick).
  EXPECT_FALSE(wait_until(seen->m, seen->cv, std::chrono::milliseconds(200), [&] { return seen->owner_returned; }));
  dialog::set_driver(nullptr);
  driver.reset();
  {
    std::lock_guard lock(seen->m);
    seen->release = true;
    seen->cv.notify_all();
  }
  texter.join();
  owner.join();
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(seen->ended);
  EXPECT_FALSE(seen->ended_during_text_set);
  EXPECT_FALSE(SetDlgItemText(window, 10, "gone"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// Threads that end a dialog and set its texts race its owner's end, over and over (ASan finds a
// dialog used after it went).
TEST_F(DialogTest, CallsFromOtherThreadsRaceTheOwnersEnd) {
  dialog::set_driver(std::make_shared<dialog::Driver>());  // sees all, presses nothing
  clock::set_scale(1.0);
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      while (!done) {
        HWND w = window.load();
        if (!w) {
          std::this_thread::yield();
          continue;
        }
        if (i == 0)
          EndDialog(w, 1);
        else
          SetDlgItemText(w, 10, "x");
        GetWindowLongPtr(w, DWLP_USER);
      }
    });
  auto procedure = [](HWND w, UINT message, WPARAM, LPARAM l) -> INT_PTR {
    if (message == WM_INITDIALOG) reinterpret_cast<std::atomic<HWND>*>(l)->store(w);
    return FALSE;
  };
  for (int run = 0; run < 300; ++run) {
    EXPECT_EQ(DialogBoxIndirectParam(nullptr, &kCounter, nullptr, procedure, reinterpret_cast<LPARAM>(&window)), 1);
    window = nullptr;
  }
  done = true;
  for (auto& t : callers) t.join();
}

// The headless table keeps a list's selection and an edit's limit as the Qt controls do.
TEST(ControlTableTest, SelectionAndEditLimitBehaveAsTheWidgetsDo) {
  plat::ControlTable table;
  EXPECT_EQ(table.selection(5), -1);
  table.addLine(5, "7");
  table.addLine(5, "8");
  table.setSelection(5, 1);
  EXPECT_EQ(table.selection(5), 1);
  for (int outside : {2, -1, -7}) {
    table.setSelection(5, outside);
    EXPECT_EQ(table.selection(5), -1) << outside;
  }
  table.setSelection(5, 0);
  table.clearLines(5);
  EXPECT_TRUE(table.lines(5).empty());
  EXPECT_EQ(table.selection(5), -1);
  table.setText(6, "abcdefghij");
  table.setTextLimit(6, 8);
  EXPECT_EQ(table.text(6), "abcdefgh");
  table.setText(6, "123456789");
  EXPECT_EQ(table.text(6), "12345678");
  table.setTextLimit(6, 0);
  table.setText(6, "123456789");
  EXPECT_EQ(table.text(6), "123456789");
}
