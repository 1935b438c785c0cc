// A program without Qt of its own, on a machine with a desktop: its dialogs are real windows
// (the desktop module, on the offscreen platform). The window has the dialog's caption and texts,
// follows the texts the dialog sets, a click reaches the dialog procedure, and the window goes
// when the dialog ends.
#include <gtest/gtest.h>

#include <thread>

#include "plat/clock.h"
#include "plat/dialog.h"
#include "plat/testing/desktop_person.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

const DialogTemplate kCounter{7, "Counting", WS_POPUP | WS_CAPTION, 100, 60,
                              {{IDCANCEL, "BUTTON", "Cancel", BS_PUSHBUTTON, 25, 40, 50, 14},
                               {10, "STATIC", "...", SS_CENTER, 10, 10, 80, 10}}};

// Counts down from 1000 on a 1-second timer, showing what is left; Cancel ends it with 7.
INT_PTR counter_procedure(HWND window, UINT message, WPARAM w, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtr(window, DWLP_USER, 1000);
      SetDlgItemText(window, 10, "1000 left");
      SetTimer(window, 1, 1000, nullptr);
      return TRUE;
    case WM_TIMER: {
      LONG_PTR left = GetWindowLongPtr(window, DWLP_USER) - 1;
      SetWindowLongPtr(window, DWLP_USER, left);
      SetDlgItemText(window, 10, (std::to_string(left) + " left").c_str());
      if (left <= 0) EndDialog(window, 99);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(w) == IDCANCEL) EndDialog(window, 7);
      return TRUE;
  }
  return FALSE;
}

TEST(DesktopDialogs, ADialogIsARealWindowThatFollowsItsTextsAndClicks) {
  testkit::TempNet net;
  testkit::use_offscreen_desktop(net.root(), PLAT_DESKTOP);
  clock::set_scale(20);  // a tick every 50 ms
  using Person = testkit::DesktopPerson;
  std::vector<std::string> first;
  bool counted = false, clicked = false;
  std::thread person([&] {
    if (!Person::wait_for("Counting", [](const Person::Window& w) { return w.shown; })) return;
    first = Person::look("Counting").labels;
    counted = Person::wait_for("Counting", [&](const Person::Window& w) { return w.labels != first; });
    clicked = Person::click("Counting", "Cancel");
  });
  INT_PTR result = DialogBoxIndirectParam(nullptr, &kCounter, nullptr, counter_procedure, 0);
  person.join();
  clock::set_scale(1);
  // What the dialog set (at initialisation, or at a tick that came first), never the template's "...".
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(" left"), std::string::npos) << first[0];
  EXPECT_TRUE(counted);
  EXPECT_TRUE(clicked);
  EXPECT_EQ(result, 7) << "Cancel clicked in the window";
  EXPECT_FALSE(Person::look("Counting").shown) << "the window went with the dialog";
}

}  // namespace
