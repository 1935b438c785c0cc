// ZrvCfg.ZRV as the console loads it: its entry makes a page for driver type 8 only.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "page_plugins.h"
#include "plat/testing/page_entry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"

namespace {

TEST(AlertingPlugin, EntryMakesAPageForType8OnlyAndKeepsTheNewestInItsSlot) {
  plat::testkit::offscreen_application();
  plat::testkit::TempNet net;
  // This points into the plugins container below, which must therefore stay alive and unchanged
  // until the test ends.
  const console::PagePlugin* plugin = nullptr;
  auto plugins = console::load_page_plugins(std::filesystem::path(ZRVCFG_ZRV).parent_path());
  for (const auto& p : plugins)
    if (p.path.filename() == "ZrvCfg.ZRV") plugin = &p;
  ASSERT_NE(plugin, nullptr);

  // The pairs give a driver type and the pages expected for it; type 8 comes twice, so the two
  // pages made must be distinct objects.
  auto [made, slot] =
      plat::testkit::expect_entry_table(*plugin, "\\\\SRV1", {{2, 0}, {8, 1}, {3, 0}, {0, 0}, {9, 0}, {8, 1}}, "Zarvel");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made.front().get(), made.back().get());
}

}  // namespace
