// ZrvCfg.ZRV as the console loads it: its entry makes a page for driver type 8 only.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "page_plugins.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"

namespace {

TEST(AlertingPlugin, EntryMakesAPageForType8OnlyAndKeepsTheNewestInItsSlot) {
  plat::testkit::offscreen_application();
  plat::testkit::TempNet net;
  const console::PagePlugin* plugin = nullptr;
  auto plugins = console::load_page_plugins(std::filesystem::path(ZRVCFG_ZRV).parent_path());
  for (const auto& p : plugins)
    if (p.path.filename() == "ZrvCfg.ZRV") plugin = &p;
  ASSERT_NE(plugin, nullptr);

  std::vector<std::unique_ptr<CPropertyPage>> made;
  CPropertyPage** slot = nullptr;
  const std::pair<int, int> types[] = {{2, 0}, {8, 1}, {3, 0}, {0, 0}, {9, 0}, {8, 1}};
  for (auto [type, ok] : types) {
    CPropertyPage* before = slot ? *slot : nullptr;
    console::EntryResult r = console::make_page(*plugin, "\\\\SRV1", type);
    EXPECT_EQ(r.ok, ok) << type;
    if (!ok) {
      EXPECT_EQ(r.slot, nullptr) << type;
      if (slot) {
        EXPECT_EQ(*slot, before) << "a refused type leaves the slot alone";
      }
      continue;
    }
    ASSERT_NE(r.page, nullptr);
    if (slot) {
      EXPECT_EQ(r.slot, slot) << "one slot for every page";
    }
    slot = r.slot;
    EXPECT_EQ(r.page->caption(), "Zarvel");
    EXPECT_FALSE(r.page->created());
    made.emplace_back(r.page);
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(*slot, made.back().get());
  EXPECT_NE(made.front().get(), made.back().get());
}

}  // namespace
