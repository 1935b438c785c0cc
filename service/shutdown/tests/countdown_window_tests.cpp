// The shutdown countdown on a machine with a desktop: a real window (the desktop module, on the
// offscreen platform) with the reason and the seconds left, whose Cancel stops the shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "plat/clock.h"
#include "plat/shutdown.h"
#include "plat/testing/desktop_person.h"
#include "plat/testing/temp_machine.h"
#include "zrv/shutdown.h"

extern "C" {
HANDLE ghZrvEventSource = nullptr;
}

namespace {

TEST(CountdownWindow, ShowsTheReasonAndTheSecondsLeftAndItsCancelStopsTheShutdown) {
  plat::testkit::TempNet net("HALTBOX");
  plat::testkit::use_offscreen_desktop(net.root(), PLAT_DESKTOP);
  plat::clock::set_scale(20);
  using Person = plat::testkit::DesktopPerson;
  const std::string title = "System Shutting Down";
  std::vector<std::string> labels;
  bool clicked = false;
  std::thread person([&] {
    bool counting = Person::wait_for(title, [](const Person::Window& w) {
      return w.labels.size() == 2 && w.labels[1] != "..." && w.labels[1] != "30";
    });
    labels = Person::look(title).labels;
    clicked = counting && Person::click(title, "Cancel");
  });
  int result = Shutdown("The UPS reports a power failure.", 30, plat::EWX_POWEROFF);
  person.join();
  plat::clock::set_scale(1);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], "The UPS reports a power failure.");
  int left = std::atoi(labels[1].c_str());
  EXPECT_TRUE(left > 0 && left < 30) << labels[1];
  EXPECT_TRUE(clicked);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(plat::shutdown::read_requests(net.root()).empty()) << "cancelled: nothing shut down";
  EXPECT_FALSE(Person::look(title).shown);
}

}  // namespace
