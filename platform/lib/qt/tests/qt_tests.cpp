/*
 * Exercises the Qt layer with real widgets on an offscreen application. Message boxes go through
 * the installed answer hook and are closed by a scripted person, controls are driven by id while
 * signal counters watch for unwanted notifications, and a property sheet runs pages that log what
 * happens to them. The log is compared as a whole, so the order of the calls is tested as well as
 * their presence.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>

#include "plat/clock.h"
#include "plat/qt/backend.h"
#include "plat/qt/property_page.h"
#include "plat/qt/widget_controls.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

using namespace plat;

namespace {

class QtBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application must exist before a box is shown, since show_box falls back to a default
    // answer without one.
    testkit::offscreen_application();
    qt::install();
  }
  // The hook outlives the fixture, so it is cleared to keep later tests from getting Qt boxes.
  void TearDown() override { ui::set_answer_hook({}); }
  testkit::TempNet net_;
};

TEST_F(QtBackend, MessageBoxesAreRealBoxesWithTheirCaptionIconAndAnswer) {
  // Holds one scripted answer, used up by the first box; the two after it fall to their default
  // buttons.
  testkit::QtPerson person({QMessageBox::No});
  EXPECT_EQ(MessageBox(nullptr, "Save changes?", "Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  // Unscripted: the box's default button answers.
  EXPECT_EQ(MessageBox(nullptr, "Retry?", "", MB_RETRYCANCEL | MB_DEFBUTTON2), IDCANCEL);
  // MB_ICONSTOP shares its value with MB_ICONHAND, which is why the critical icon is expected
  // below.
  EXPECT_EQ(MessageBox(nullptr, "Done", "ERROR", MB_OK | MB_ICONSTOP), IDOK);
  ASSERT_EQ(person.seen().size(), 3u);
  EXPECT_EQ(person.seen()[0].caption, "Question");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::Question);
  EXPECT_EQ(person.seen()[2].icon, QMessageBox::Critical);
  // Still recorded on the machine.
  auto spool = ui::read_spool(net_.root());
  ASSERT_EQ(spool.size(), 3u);
  EXPECT_EQ(spool[1].box.text, "Retry?");
}

TEST_F(QtBackend, ControlsByIdAndTimersOnThePlatformClock) {
  QWidget window;
  auto* edit = new QLineEdit(&window);
  auto* box = new QCheckBox("Auto", &window);
  auto* list = new QListWidget(&window);
  int clicks = 0;
  // Counts toggled() signals, so that the check after setChecked can prove they were held back.
  QObject::connect(box, &QCheckBox::toggled, [&] { ++clicks; });
  std::vector<UINT_PTR> ticks;
  qt::WidgetControls controls(&window, [&](UINT_PTR id) { ticks.push_back(id); });
  controls.bind(1, edit);
  controls.bind(2, box);
  controls.bind(3, list);

  controls.setText(1, "12.50");
  EXPECT_EQ(controls.text(1), "12.50");
  controls.setChecked(2, true);
  EXPECT_TRUE(controls.checked(2));
  EXPECT_EQ(clicks, 0) << "setting a check state does not notify";
  controls.setEnabled(1, false);
  EXPECT_FALSE(controls.enabled(1));
  controls.addLine(3, "a");
  controls.addLine(3, "b");
  EXPECT_EQ(controls.lines(3), (std::vector<std::string>{"a", "b"}));
  // Works without an earlier call to handle_of, because the constructor registered the window.
  EXPECT_EQ(qt::window_of(controls.window()), &window);
  // Id 99 was never bound: reads give the empty answers instead of failing.
  EXPECT_EQ(controls.text(99), "");
  EXPECT_EQ(controls.selection(99), -1);

  // A drop-down list starts unselected; selecting by index never notifies.
  auto* combo = new QComboBox(&window);
  int changes = 0;
  QObject::connect(combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
  controls.bind(4, combo);
  for (const char* entry : {"None", "Odd", "Even"}) controls.addLine(4, entry);
  EXPECT_EQ(controls.lines(4), (std::vector<std::string>{"None", "Odd", "Even"}));
  // Qt alone would have selected "None" when it was added; addLine takes that back.
  EXPECT_EQ(controls.selection(4), -1);
  controls.setSelection(4, 2);
  EXPECT_EQ(controls.selection(4), 2);
  EXPECT_EQ(controls.text(4), "Even");
  // Three lines have indexes 0 to 2, so 3 is the first one out of range and drops the selection of
  // "Even".
  controls.setSelection(4, 3);
  EXPECT_EQ(controls.selection(4), -1) << "no such line";
  // Covers the three added lines and both selections: none of them reached the handler.
  EXPECT_EQ(changes, 0);
  controls.setSelection(3, 1);
  EXPECT_EQ(controls.selection(3), 1);
  controls.clearLines(3);
  EXPECT_TRUE(controls.lines(3).empty());
  EXPECT_EQ(controls.selection(3), -1);
  controls.clearLines(4);
  EXPECT_TRUE(controls.lines(4).empty());

  // An edit's limit stops typing and cuts a longer text.
  controls.setTextLimit(1, 4);
  // The text set earlier, "12.50", is cut as soon as the limit is set, without a new setText.
  EXPECT_EQ(controls.text(1), "12.5");
  controls.setText(1, "123456");
  EXPECT_EQ(controls.text(1), "1234");
  controls.setTextLimit(1, 0);
  controls.setText(1, "123456");
  EXPECT_EQ(controls.text(1), "123456");

  // 20 s of clock time at 1000 times real time.
  clock::set_scale(1000);
  // The scale has to be set before this call, which converts 20000 ms to 20 ms once. Waiting for
  // two ticks shows that the timer repeats; 5000 bounds the wait.
  controls.startTimer(7, 20000);
  EXPECT_TRUE(testkit::run_until([&] { return ticks.size() >= 2; }, 5000));
  clock::set_scale(1);
  EXPECT_EQ(ticks.front(), 7u);
}

// A page that records what the sheet does to it.
class RecordingPage : public qt::CPropertyPage {
 public:
  // The log must outlive the page, whose destructor still writes to it.
  RecordingPage(QString caption, std::vector<std::string>* log) : CPropertyPage(caption), log_(log) {}
  ~RecordingPage() override { log_->push_back("deleted " + caption().toStdString()); }
  void OnCancel() override { log_->push_back("cancel " + caption().toStdString()); }
  void OnDestroy() override {
    // The widgets are still there while the page winds down.
    log_->push_back("destroy " + caption().toStdString() + (label_ ? " with widgets" : ""));
  }

 protected:
  void OnInitDialog() override {
    // The label is a child of the page and watched by a QPointer, so "with widgets" is logged only
    // if it still exists when OnDestroy runs.
    label_ = new QLabel("content", this);
    log_->push_back("init " + caption().toStdString());
  }

 private:
  std::vector<std::string>* log_;
  QPointer<QLabel> label_;
};

TEST_F(QtBackend, SheetMakesPagesOnFirstShowAndPassesCancelToThem) {
  std::vector<std::string> log;
  auto* first = new RecordingPage("First", &log);
  auto* second = new RecordingPage("Second", &log);
  auto* third = new RecordingPage("Third", &log);
  {
    // The inner block destroys the sheet before the log is checked. As reject() has already closed
    // it, the destructor adds no second round of calls.
    qt::PropertySheet sheet("SRV1");
    sheet.addPage(first);
    sheet.addPage(second);
    sheet.addPage(third);
    EXPECT_TRUE(log.empty()) << "nothing is made before the sheet is shown";
    sheet.open();
    sheet.tabs()->setCurrentIndex(1);
    // Going back to the first tab calls create() again, which does nothing for a page already
    // made; hence a single "init First".
    sheet.tabs()->setCurrentIndex(0);
    sheet.reject();
  }
  // All cancels come before the first destroy, each round in the order the pages were added. The
  // third tab was never current, so it appears in neither.
  EXPECT_EQ(log, (std::vector<std::string>{"init First", "init Second", "cancel First", "cancel Second",
                                           "destroy First with widgets", "destroy Second with widgets"}));
  EXPECT_FALSE(third->created());
  // The pages outlive the sheet: their owner deletes them.
  delete first;
  delete second;
  delete third;
  // Only the deletes above write "deleted" lines, which shows that the sheet left the pages alive.
  EXPECT_EQ(log.back(), "deleted Third");
}

}  // namespace
