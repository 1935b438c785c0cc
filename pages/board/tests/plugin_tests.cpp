// CfgKpx.ZRV as the console loads it: its entry makes a board page for types 2 and 3 only, and
// its second export enables and disables one of the page's child windows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "configure_kpx.h"
#include "page_plugins.h"
#include "plat/modules.h"
#include "plat/qt/property_page.h"
#include "plat/testing/page_entry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"

namespace {

// Loads the built plug-in through the console's own loader and checks the pages it makes as real
// Qt widgets on an offscreen application. The tests start the application and the temporary
// network first, then load the plug-in directory and pick the board plug-in by file name. The
// result points into the caller's vector, which must stay alive and unchanged while it is used;
// null means the plug-in was not found. Child widgets are looked up by control id as text, after
// the page's window has been created.
const console::PagePlugin* FindBoardPlugin(const std::vector<console::PagePlugin>& plugins) {
  for (const auto& p : plugins)
    if (p.path.filename() == "CfgKpx.ZRV") return &p;
  return nullptr;
}

TEST(BoardPlugin, EntryMakesAPageForTypes2And3OnlyAndKeepsTheNewestInItsSlot) {
  plat::testkit::offscreen_application();
  plat::testkit::TempNet net;
  auto plugins = console::load_page_plugins(std::filesystem::path(CFGKPX_ZRV).parent_path());
  const console::PagePlugin* plugin = FindBoardPlugin(plugins);
  ASSERT_NE(plugin, nullptr);

  // Each pair is a page type and whether a page is expected. Types 2, 3 and again 2 give one,
  // hence the three pages below.
  auto [made, slot] = plat::testkit::expect_entry_table(
      *plugin, "\\\\SRV1", {{8, 0}, {2, 1}, {3, 1}, {0, 0}, {9, 0}, {1, 0}, {2, 1}}, "BVX Configuration");
  ASSERT_EQ(made.size(), 3u);

  // The window comes with the first show: logged out, with the network page's own extras.
  for (std::size_t i = 0; i < 2; ++i) {
    // Index 0 is the page of type 2 (network) and index 1 that of type 3 (modem), in the order of
    // the table above.
    made[i]->create();
    auto* refresh = made[i]->findChild<QWidget*>("1039");
    auto* login = made[i]->findChild<QWidget*>("1021");
    auto* apply = made[i]->findChild<QWidget*>("1023");
    // Stops here if a control is missing, because the checks below use these pointers.
    ASSERT_TRUE(refresh && login && apply);
    for (int k = 0; k < cfgkpx::kPageControlCount; ++k)
      EXPECT_NE(made[i]->findChild<QWidget*>(QString::number(cfgkpx::kPageControls[k])), nullptr)
          << "every control is named by its id: " << cfgkpx::kPageControls[k];
    EXPECT_TRUE(login->isEnabled());
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(refresh->isEnabled(), i == 0) << "Auto Refresh without a login over the network only";
  }
}

TEST(BoardPlugin, TheFirstShowInASheetSaysTheConnectionType) {
  plat::testkit::offscreen_application();
  plat::testkit::TempNet net;
  auto plugins = console::load_page_plugins(std::filesystem::path(CFGKPX_ZRV).parent_path());
  const console::PagePlugin* plugin = FindBoardPlugin(plugins);
  ASSERT_NE(plugin, nullptr);
  // The test owns the page, and the sheet gets a plain pointer to it.
  std::unique_ptr<CPropertyPage> page(console::make_page(*plugin, "SRV1", 3).page);
  ASSERT_NE(page, nullptr);
  {
    // The inner scope destroys the sheet before the page, so the last check can still ask the page
    // whether it is visible.
    plat::qt::PropertySheet sheet("SRV1");
    sheet.addPage(page.get());
    sheet.open();
    // Nobody called create() here; opening the sheet made the page's window.
    ASSERT_TRUE(page->created());
    auto* connection = page->findChild<QLabel*>("1040");
    ASSERT_NE(connection, nullptr);
    // The text is awaited while events run, not read once, since it need not be there as soon as
    // the sheet opens.
    EXPECT_TRUE(plat::testkit::run_until([&] { return connection->text() == "MODEM"; }, 5000));
    auto* celsius = page->findChild<QAbstractButton*>("1014");
    ASSERT_NE(celsius, nullptr);
    EXPECT_TRUE(celsius->isChecked());
    sheet.done(QDialog::Accepted);
  }
  EXPECT_FALSE(page->isVisible());
}

// The export has the form of a window enumeration callback, where returning FALSE would stop the
// enumeration. That is why it must return TRUE even for a window it does not change.
TEST(BoardPlugin, EnableDisableDlgControlsSetsOneChildAndAlwaysGoesOn) {
  plat::testkit::offscreen_application();
  plat::testkit::TempNet net;
  auto plugins = console::load_page_plugins(std::filesystem::path(CFGKPX_ZRV).parent_path());
  const console::PagePlugin* plugin = FindBoardPlugin(plugins);
  ASSERT_NE(plugin, nullptr);
  HMODULE module = plat::LoadLibrary(plugin->path.c_str());
  ASSERT_NE(module, nullptr);
  using Callback = BOOL (*)(HWND, LPARAM);
  auto enable = reinterpret_cast<Callback>(plat::GetProcAddress(module, "EnableDisableDlgControls"));
  ASSERT_NE(enable, nullptr);

  std::unique_ptr<CPropertyPage> page(console::make_page(*plugin, "SRV1", 2).page);
  ASSERT_NE(page, nullptr);
  page->create();
  auto* apply = page->findChild<QWidget*>("1023");
  ASSERT_NE(apply, nullptr);
  // The window handle is the widget's pointer, and the second argument carries the wanted state.
  EXPECT_TRUE(enable(reinterpret_cast<HWND>(apply), TRUE));
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_TRUE(enable(reinterpret_cast<HWND>(apply), FALSE));
  EXPECT_FALSE(apply->isEnabled());
  // A new widget is enabled by default, so finding it still enabled after the FALSE call shows it
  // was left alone.
  QWidget stranger;
  EXPECT_TRUE(enable(reinterpret_cast<HWND>(&stranger), FALSE)) << "not one of the plug-in's windows";
  EXPECT_TRUE(stranger.isEnabled());
}

}  // namespace
