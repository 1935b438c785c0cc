// The console's side of the page contract, with the real K20 page plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "page_plugins.h"
#include "plat/testing/page_entry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"

namespace {

class PagePlugins : public ::testing::Test {
 protected:
  void SetUp() override { plat::testkit::offscreen_application(); }
  plat::testkit::TempNet net_;
};

TEST_F(PagePlugins, EntryTableOkPageAndSlotPerType) {
  auto plugins = console::load_page_plugins(std::filesystem::path(TAVRIX_ZRV).parent_path());
  const console::PagePlugin* k20 = nullptr;
  for (const auto& p : plugins)
    if (p.path.filename() == "Tavrix.ZRV") k20 = &p;
  ASSERT_NE(k20, nullptr);

  auto [made, slot] =
      plat::testkit::expect_entry_table(*k20, "\\\\SRV1", {{2, 0}, {3, 0}, {8, 1}, {0, 0}, {9, 0}}, "K20 Configuration");
  ASSERT_EQ(made.size(), 1u);
  // A second page: the same slot, now holding the new page; the first is untouched.
  console::EntryResult second = console::make_page(*k20, "SRV1", 8);
  ASSERT_EQ(second.ok, 1);
  EXPECT_EQ(second.slot, slot);
  EXPECT_EQ(*slot, second.page);
  EXPECT_NE(second.page, made.front().get());
  made.emplace_back(second.page);
  EXPECT_EQ(made.front()->caption(), "K20 Configuration");
  // Types 2 and 3 are the board page's alone.
  std::size_t board_plugins = 0;
  for (const auto& p : plugins)
    if (p.path.filename() == "CfgKpx.ZRV") ++board_plugins;
  std::vector<CPropertyPage*> boards = console::make_pages(plugins, "SRV1", {2, 3});
  for (auto* page : boards) made.emplace_back(page);
  EXPECT_EQ(boards.size(), 2 * board_plugins);
  for (auto* page : boards) EXPECT_EQ(page->caption(), "BVX Configuration");
}

}  // namespace
