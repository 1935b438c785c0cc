// The alerting page in the console, against the running service with both K20 plug-ins and the
// K20 simulator: a delivery switched off on the page is left out by the service at the event
// that follows the save, while the event's other deliveries go on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QListWidget>
#include <filesystem>
#include <memory>

#include "k20sim/k20_device.h"
#include "page_plugins.h"
#include "plat/alerter.h"
#include "plat/pipes.h"
#include "plat/qt/property_page.h"
#include "plat/registry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/service_harness.h"

namespace {

using namespace svctest;
namespace fs = std::filesystem;

constexpr const char* kEvent = "Thermal1 Upper Warning";
constexpr DWORD kWarning = 0x80000001;  // the K20 entry of that event, asserted

class AlertingPageOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testkit::offscreen_application();
    admit_own_group();
    device_.serve(machine_.root());
    device_.set_reading(k20sim::thermal1, 3000);
    machine_.add_plugin(TAVRIX_HWX, "Tavrix.HWX");
    machine_.add_plugin(TAVRIX_EVX, "Tavrix.EVX");
    machine_.start_process({"process"});
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe("\\\\.\\pipe\\VLT_ZRV", 100); }));
  }
  void TearDown() override {
    machine_.stop_process();
    device_.stop();
  }

  // The K20 entries logged after record `after`.
  std::vector<plat::eventlog::Record> K20Entries(DWORD after) const {
    std::vector<plat::eventlog::Record> out;
    for (auto& e : machine_.events())
      if (e.source == "K20" && e.record_number > after) out.push_back(e);
    return out;
  }
  std::size_t Alerts() const { return plat::alerter::read_alerts(machine_.root()).size(); }
  // Thermal 1 goes past its upper warning threshold and back; what the service did meanwhile is
  // done once both alerts (the network alert follows the event-log entry) have been raised.
  void WarningAndBack() {
    std::size_t alerts = Alerts();
    device_.set_reading(k20sim::thermal1, 8000);
    ASSERT_TRUE(wait_for([&] { return Alerts() >= alerts + 1; }, 20000));
    device_.set_reading(k20sim::thermal1, 3000);
    ASSERT_TRUE(wait_for([&] { return Alerts() >= alerts + 2; }, 20000));
  }
  DWORD LastRecord() const {
    DWORD last = 0;
    for (auto& e : machine_.events()) last = std::max(last, e.record_number);
    return last;
  }

  std::unique_ptr<CPropertyPage> MakePage() {
    for (const auto& plugin : console::load_page_plugins(fs::path(ZRVCFG_ZRV).parent_path()))
      if (plugin.path.filename() == "ZrvCfg.ZRV")
        return std::unique_ptr<CPropertyPage>(console::make_page(plugin, "SVCTEST", 8).page);
    return nullptr;
  }
  template <class W>
  static W* Control(QWidget* page, int id) {
    return page->findChild<W*>(QString::number(id));
  }

  Machine machine_;
  k20sim::K20Device device_;
};

TEST_F(AlertingPageOnServer, ALogEventSwitchedOffOnThePageIsHonouredAtTheNextEvent) {
  // The first warning is logged; the service writes the event's setting (all four) as it goes.
  DWORD before = LastRecord();
  WarningAndBack();
  auto first = K20Entries(before);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].event_id, kWarning);

  plat::testkit::QtPerson person;
  auto page = MakePage();
  ASSERT_NE(page, nullptr);
  {
    plat::qt::PropertySheet sheet("SVCTEST");
    sheet.addPage(page.get());
    sheet.resize(760, 520);
    sheet.open();
    ASSERT_TRUE(page->created());
    EXPECT_TRUE(person.texts().empty()) << person.texts().front();
    auto* groups = Control<QListWidget>(page.get(), 1007);
    ASSERT_EQ(groups->count(), 1);
    EXPECT_EQ(groups->item(0)->text().toStdString(), "K20");
    auto* events = Control<QListWidget>(page.get(), 1000);
    auto rows = events->findItems(kEvent, Qt::MatchExactly);
    ASSERT_EQ(rows.size(), 1);
    events->setCurrentItem(rows.front());
    auto* log_event = Control<QAbstractButton>(page.get(), 1003);
    EXPECT_TRUE(log_event->isChecked());
    log_event->click();
    EXPECT_FALSE(log_event->isChecked());
    Control<QAbstractButton>(page.get(), 1001)->click();
    EXPECT_TRUE(person.texts().empty()) << person.texts().front();
    sheet.accept();
  }
  EXPECT_TRUE(person.texts().empty()) << "saved: nothing to ask at the close";
  EXPECT_EQ(plat::registry::read_dword(machine_.root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20",
                                       kEvent),
            14u);

  // The next warning: alerted as before, but no longer logged.
  before = LastRecord();
  std::size_t alerts = Alerts();
  WarningAndBack();
  EXPECT_TRUE(K20Entries(before).empty());
  auto raised = plat::alerter::read_alerts(machine_.root());
  ASSERT_GE(raised.size(), alerts + 2);
  bool warning_alert = false;
  for (std::size_t i = alerts; i < raised.size(); ++i)
    for (const auto& s : raised[i].strings) warning_alert |= s.find("80.00") != std::string::npos;
  EXPECT_TRUE(warning_alert) << "the network alert still goes out";
}

}  // namespace
