// The alerting page in a property sheet on Qt's offscreen platform, against the temporary
// machine's registry; the person at the console answers its boxes.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QListWidget>
#include <memory>
#include <cstring>
#include <optional>

#include "plat/machine.h"
#include "plat/qt/property_page.h"
#include "plat/registry.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "zrv_service_cfg.h"

using namespace zrvcfg;
using plat::testkit::QtPerson;

namespace {

const std::string kConfig = kConfigurationKey;

class AlertingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testkit::offscreen_application();
    // The test's own group administers the machine, so that the page may create and write keys.
    if (const group* g = ::getgrgid(::getegid())) Set(plat::settings::kKey, "AdminGroup", plat::REG_SZ, g->gr_name,
                                                      static_cast<DWORD>(std::strlen(g->gr_name) + 1));
  }
  void TearDown() override {
    // The person must be in place before Close, because the page's question comes up while it is
    // closing and needs an answer.
    QtPerson closer({QMessageBox::No});  // a page still modified asks once more
    Close();
    plat::ui::set_answer_hook({});
  }

  // Creating a key also serves to open one that is there, so repeated calls can fill the same
  // group. A failed ASSERT leaves this helper only; the test itself goes on.
  static void Set(const std::string& key_path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, key_path.c_str(), &key), 0);
    ASSERT_EQ(plat::RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), 0);
    plat::RegCloseKey(key);
  }
  static void SetDword(const std::string& group, const char* name, DWORD value) {
    Set(kConfig + "\\" + group, name, plat::REG_DWORD, &value, 4);
  }
  // Makes a group that exists but holds no events, which the page treats differently from having
  // no group.
  static void MakeGroup(const std::string& group) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, (kConfig + "\\" + group).c_str(), &key), 0);
    plat::RegCloseKey(key);
  }
  // The value's type and DWORD, when it is there.
  static std::optional<std::pair<DWORD, DWORD>> Read(const std::string& group, const char* name) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, (kConfig + "\\" + group).c_str(), 0, plat::KEY_READ, &key))
      return std::nullopt;
    // `value` starts at zero so that a value shorter than four bytes leaves the rest clear: the
    // bytes {1, 0} read as 1. One that does not fit in `size` is an error and ends as nullopt,
    // like a missing value.
    DWORD type = 0, value = 0, size = 4;
    LONG error = plat::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    plat::RegCloseKey(key);
    if (error) return std::nullopt;
    return std::make_pair(type, value);
  }
  // Comparing this pair with the optional from Read makes an absent value a plain mismatch, with
  // nothing to dereference.
  static std::pair<DWORD, DWORD> Dword(DWORD v) { return {plat::REG_DWORD, v}; }

  // The page for `machine` in a shown sheet.
  CZRVServiceCFG& Open(const std::string& machine = "LOCAL") {
    // An earlier page must have been closed first: this assignment deletes the old page, and the
    // old sheet would still be holding it.
    page_ = std::make_unique<CZRVServiceCFG>();
    // The name has to be set before the sheet opens, because the first load, which connects to
    // that server, has run by the time Open returns.
    page_->machine = machine;
    sheet_ = std::make_unique<plat::qt::PropertySheet>(QString::fromStdString(machine));
    sheet_->addPage(page_.get());
    sheet_->resize(760, 520);
    sheet_->open();
    EXPECT_TRUE(page_->created());
    return *page_;
  }
  // The console closes the sheet, then deletes the page.
  void Close() {
    // The sheet holds a bare pointer to the page, so it goes first. The null test lets TearDown
    // call this again after a test has already closed the page.
    if (sheet_) sheet_->accept();
    sheet_.reset();
    page_.reset();
  }

  // Controls are found by object name, which is the control id in decimal, such as "1000" for the
  // event list.
  QListWidget* List(int control) const { return page_->findChild<QListWidget*>(QString::number(control)); }
  // Push buttons and check boxes share this base class, so one lookup serves Save and the four
  // delivery boxes.
  QAbstractButton* Button(int control) const {
    return page_->findChild<QAbstractButton*>(QString::number(control));
  }
  // A list that is not found gives the same empty result as a list without rows.
  std::vector<std::string> Texts(int control) const {
    std::vector<std::string> out;
    QListWidget* list = List(control);
    for (int i = 0; list && i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
  }
  // Reads the records behind the rows and not the registry, so flips that are not yet saved show
  // up here.
  std::vector<int> Values() {
    std::vector<int> out;
    for (int i = 0; i < page_->eventList().GetCount(); ++i) out.push_back(page_->eventList().GetItemValue(i));
    return out;
  }
  // The four check boxes, left to right.
  std::vector<bool> Boxes() const {
    std::vector<bool> out;
    for (const Delivery& d : kDeliveries) out.push_back(Button(d.check_box)->isChecked());
    return out;
  }

  plat::testkit::TempNet net_;
  std::unique_ptr<CZRVServiceCFG> page_;
  std::unique_ptr<plat::qt::PropertySheet> sheet_;
};

TEST_F(AlertingPage, ListsGroupsAndEventsWithTheirDeliveriesAndSavesTheLow16Bits) {
  SetDword("K20", "A", 15);
  SetDword("K20", "B", 5);
  // The low 16 bits of 0x10003 are 3, that is 1 + 2: Log Event and Net Alert. The upper part is
  // already gone after loading, as the values checked below show.
  SetDword("K20", "C", 0x10003);
  MakeGroup("Other");
  // The person is made before the page opens, since loading may itself bring up a box. Without
  // prepared answers it serves to show that none came.
  QtPerson person;
  CZRVServiceCFG& page = Open();
  EXPECT_TRUE(person.seen().empty());
  EXPECT_EQ(page.caption(), "Zarvel");
  EXPECT_EQ(Texts(id::kGroupList), (std::vector<std::string>{"K20", "Other"}));
  EXPECT_EQ(page.shownGroup(), 0);
  EXPECT_EQ(Texts(id::kEventList), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Values(), (std::vector<int>{15, 5, 3}));
  EXPECT_EQ(page.eventList().GetCurSel(), 0);
  EXPECT_EQ(Boxes(), (std::vector<bool>{true, true, true, true}));
  List(id::kEventList)->setCurrentRow(1);
  EXPECT_EQ(Boxes(), (std::vector<bool>{true, false, true, false}));
  List(id::kEventList)->setCurrentRow(2);
  EXPECT_EQ(Boxes(), (std::vector<bool>{true, true, false, false}));

  // Nothing was flipped, yet a save writes the shown group's events anyway. That is how C goes
  // from 0x10003 to 3 in the registry.
  Button(id::kSave)->click();
  EXPECT_TRUE(person.seen().empty());
  EXPECT_EQ(Read("K20", "C"), Dword(3));
  EXPECT_EQ(Read("K20", "A"), Dword(15));
  EXPECT_FALSE(page.modified());
}

TEST_F(AlertingPage, TheServerTheConsoleNamesIsTheOneReadAndWritten) {
  const auto server = net_.add_machine("SRV1");
  auto put = [&](const std::string& key, const char* name, DWORD type, std::vector<BYTE> data) {
    ASSERT_EQ(plat::registry::write_value(server, key, name, type, data), 0);
  };
  // SetUp named the admin group on the local machine only. The second machine has its own registry
  // and needs the same setting before the page may write there.
  if (const group* g = ::getgrgid(::getegid())) put(plat::settings::kKey, "AdminGroup", plat::REG_SZ,
                                                    std::vector<BYTE>(g->gr_name, g->gr_name + std::strlen(g->gr_name) + 1));
  // The four bytes are the DWORD 15 with its lowest byte first.
  put(kConfig + "\\Remote", "E", plat::REG_DWORD, {15, 0, 0, 0});
  // The event has the same name as the remote one but another value, so a read or write that
  // reached the wrong machine would show.
  SetDword("Local", "E", 1);  // the console's own machine
  QtPerson person;
  Open("SRV1");
  EXPECT_EQ(Texts(id::kGroupList), std::vector<std::string>{"Remote"});
  Button(id::kBeep)->click();
  Button(id::kSave)->click();
  EXPECT_TRUE(person.seen().empty());
  // Taking Beep (8) out of 15 leaves 7.
  EXPECT_EQ(plat::registry::read_dword(server, kConfig + "\\Remote", "E"), 7u);
  EXPECT_EQ(Read("Local", "E"), Dword(1));
}

TEST_F(AlertingPage, AGroupChangeAsksOnceAndYesSavesTheOldGroupWhileNoDropsTheFlip) {
  for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
    // The values are written anew on each turn, because the Yes turn leaves Door at 7 and Fan as a
    // REG_DWORD.
    SetDword("K20", "Door", 15);
    const BYTE two_bytes[2] = {1, 0};  // read as 1; a save writes it back as a REG_DWORD
    Set(kConfig + "\\K20", "Fan", plat::REG_BINARY, two_bytes, 2);
    SetDword("Z", "Q", 2);
    QtPerson person({answer});
    CZRVServiceCFG& page = Open();
    // The first event, Door, is selected after loading, so the click turns 15 into 7 and leaves
    // Fan at 1.
    Button(id::kBeep)->click();
    EXPECT_FALSE(Button(id::kBeep)->isChecked()) << "the box flips itself";
    EXPECT_EQ(Values(), (std::vector<int>{7, 1}));
    EXPECT_TRUE(page.modified());

    // The event list holds one group's values at a time, so the question and any save have to come
    // before the new group is loaded, and the save has to go under the old group's name.
    List(id::kGroupList)->setCurrentRow(1);
    ASSERT_EQ(person.seen().size(), 1u);
    EXPECT_EQ(person.seen()[0].text, "Save changes to K20 configuration");
    EXPECT_EQ(person.seen()[0].caption, "");
    EXPECT_EQ(person.seen()[0].icon, QMessageBox::Question);
    // Either answer clears the flag; if No left it set, the next group change would ask about
    // flips that are already gone.
    EXPECT_FALSE(page.modified());
    EXPECT_EQ(page.shownGroup(), 1);
    EXPECT_EQ(Texts(id::kEventList), std::vector<std::string>{"Q"});
    EXPECT_EQ(Boxes(), (std::vector<bool>{false, true, false, false}));
    if (answer == QMessageBox::Yes) {
      EXPECT_EQ(Read("K20", "Door"), Dword(7));
      EXPECT_EQ(Read("K20", "Fan"), Dword(1)) << "every event of the group is written";
      EXPECT_EQ(Read("Z", "Q"), Dword(2)) << "the new group is not written";
    } else {
      EXPECT_EQ(Read("K20", "Door"), Dword(15));
      EXPECT_EQ(Read("K20", "Fan"), std::make_pair(DWORD{plat::REG_BINARY}, DWORD{1}));
      // Going back loads the group from the registry again, so Door is 15 once more.
      List(id::kGroupList)->setCurrentRow(0);
      EXPECT_EQ(person.seen().size(), 1u) << "nothing left to ask about";
      EXPECT_EQ(Values(), (std::vector<int>{15, 1})) << "the flip is lost";
    }
    // Closing is another moment at which the page can ask, so the count is checked again
    // afterwards.
    Close();
    EXPECT_EQ(person.seen().size(), 1u);
  }
}

TEST_F(AlertingPage, FlippingABoxTwiceLeavesTheValueButStillAsks) {
  SetDword("A", "E", 9);
  SetDword("B", "F", 1);
  QtPerson person({QMessageBox::No});
  CZRVServiceCFG& page = Open();
  Button(id::kSnmpTrap)->click();
  // The value goes from 9 to 13 and back to 9. The page counts a click as a change and does not
  // compare with what is stored, so it still asks.
  Button(id::kSnmpTrap)->click();
  EXPECT_EQ(page.eventList().GetItemValue(0), 9);
  List(id::kGroupList)->setCurrentRow(1);
  EXPECT_EQ(person.texts(), std::vector<std::string>{"Save changes to A configuration"});
}

TEST_F(AlertingPage, AnEmptyGroupShowsNothingWithEveryBoxCheckedAndAClickOnlyMarksThePage) {
  // This group is listed first and is therefore the one shown on opening, which is what brings up
  // the box.
  MakeGroup("Empty");
  SetDword("K20", "E", 1);
  QtPerson person;
  CZRVServiceCFG& page = Open();
  ASSERT_EQ(person.seen().size(), 1u);
  EXPECT_EQ(person.seen()[0].text, "No Configuration Information found");
  EXPECT_EQ(person.seen()[0].caption, "");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(Texts(id::kEventList).empty());
  // With no events no row is selected, and GetItemValue gives -1 for such a row. All bits of -1
  // are set, which agrees with four checked boxes.
  EXPECT_EQ(Boxes(), (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(Button(id::kSave)->isEnabled());
  // There is no record to flip, but the page is marked as modified all the same, so closing it
  // will ask; TearDown's person answers No.
  Button(id::kLogEvent)->click();
  EXPECT_TRUE(page.modified());
  EXPECT_EQ(Read("K20", "E"), Dword(1));
}

TEST_F(AlertingPage, AValueThatIsNoDwordStopsTheLoadAndKeepsWhatCameBefore) {
  SetDword("G", "A Event", 15);
  // What stops the load is the size and not the type: this text does not fit the four bytes of a
  // DWORD, while a two-byte REG_BINARY value loads without complaint in the group-change test.
  const char text[] = "longer than four bytes";
  Set(kConfig + "\\G", "B Event", plat::REG_SZ, text, sizeof text);
  SetDword("G", "C Event", 1);
  QtPerson person;
  Open();
  ASSERT_EQ(person.seen().size(), 1u);
  EXPECT_EQ(person.seen()[0].text, "Reading data value from registry, Value Name = " + kConfig +
                                       "\\G\\B Event\nError Code=234");
  EXPECT_EQ(person.seen()[0].caption, "LOCAL (ERROR)");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::Warning);
  // A Event was added before the failure and stays; C Event comes after it and is not read.
  EXPECT_EQ(Texts(id::kEventList), std::vector<std::string>{"A Event"});
}

TEST_F(AlertingPage, WithoutGroupsOrWithoutTheServerSaveStaysDisabled) {
  struct Row {
    std::string machine, text, caption;
    QMessageBox::Icon icon;
  };
  const Row rows[] = {
      // The configuration key is missing: opening it makes it, empty.
      {"LOCAL", "No Configuration Information found", "", QMessageBox::Critical},
      {"NOSUCH", "Unable to connect to NOSUCH.\nError Code = 53", "NOSUCH (ERROR)", QMessageBox::Information},
  };
  for (const Row& row : rows) {
    QtPerson person;
    Open(row.machine);
    ASSERT_EQ(person.seen().size(), 1u) << row.machine;
    EXPECT_EQ(person.seen()[0].text, row.text);
    EXPECT_EQ(person.seen()[0].caption, row.caption);
    EXPECT_EQ(person.seen()[0].icon, row.icon);
    // Save depends on there being a group at all. A group without events, by contrast, leaves the
    // button enabled.
    EXPECT_FALSE(Button(id::kSave)->isEnabled());
    EXPECT_TRUE(Texts(id::kGroupList).empty());
    EXPECT_TRUE(Texts(id::kEventList).empty());
    Close();
  }
  HKEY key = nullptr;
  // Nothing in this test writes the configuration key, so its being there now shows that opening
  // the page made it.
  EXPECT_EQ(plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, kConfigurationKey, 0, plat::KEY_READ, &key), 0);
  plat::RegCloseKey(key);
}

TEST_F(AlertingPage, SaveStopsAtTheFirstFailureAndThePageStaysModified) {
  SetDword("G", "A", 1);
  // C is read back at the end: it comes after the refused name, so its stored 3 has to survive.
  SetDword("G", "C", 3);
  QtPerson person;
  CZRVServiceCFG& page = Open();
  Button(id::kNetAlert)->click();  // A: 1 -> 3
  // An event whose name the registry refuses (longer than a value name may be), between the two.
  page.eventList().AddItem(std::string(17000, 'x'), -1, 1)->value = 9;
  // The inserted event pushed C from row 1 to row 2. Changing it to 4 in the list makes a write
  // visible, since the registry would then no longer hold 3.
  page.eventList().SetItemValue(2, 4);
  Button(id::kSave)->click();
  ASSERT_EQ(person.seen().size(), 1u);
  EXPECT_EQ(person.seen()[0].text, "Unable to set ItemData value. Error code 87");
  EXPECT_EQ(person.seen()[0].caption, "ERROR");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::Warning);
  EXPECT_EQ(Read("G", "A"), Dword(3)) << "written before the failure";
  EXPECT_EQ(Read("G", "C"), Dword(3)) << "not written after it";
  // The flag must outlive a failed save, or the unsaved values would be dropped at closing without
  // a question.
  EXPECT_TRUE(page.modified());
  // Qt keeps override cursors on a stack, so one set for a save has to be taken off on the failing
  // path too.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the arrow is back";
}

TEST_F(AlertingPage, ClosingTheConsoleWithUnsavedFlipsAsksExactlyOnce) {
  for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
    // The Yes turn stores 14, so the starting value is put back for the No turn.
    SetDword("G", "E", 15);
    QtPerson person({answer});
    Open();
    Button(id::kLogEvent)->click();
    // This closes the sheet and then deletes the page, and the question may come up just once
    // across both steps.
    Close();
    EXPECT_EQ(person.texts(), std::vector<std::string>{"Save changes to G configuration"});
    // Clearing Log Event (1) turns 15 into 14 when the answer is Yes; No leaves the stored value
    // alone.
    EXPECT_EQ(Read("G", "E"), Dword(answer == QMessageBox::Yes ? 14 : 15));
  }
  // The group left over from the loop is still there, so opening has something to load and brings
  // up no box of its own.
  QtPerson person;
  Open();
  Close();
  EXPECT_TRUE(person.seen().empty()) << "nothing flipped, nothing asked";
}

}  // namespace
