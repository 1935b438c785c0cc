// The owner-drawn lists on Qt's offscreen platform: geometry and bitmap tables, the loader's
// recolouring, and what rows look like when painted (white window, dark blue highlight).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <cstring>
#include <memory>

#include "plat/qt/backend.h"
#include "plat/testing/qt_person.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "tree_list_box.h"

using namespace zrvcfg;

namespace {

const QColor kWhite(255, 255, 255), kDarkBlue(0, 0, 128), kBrightGreen(0, 255, 0);
const QColor kDarkGreen(0, 128, 0), kRed(255, 0, 0);

// A bitmap file of `width` x `height` pixels, all of colour index `fill`, with the standard
// 16-colour table; the header fields can be bent afterwards.
struct Dib {
  // The defaults describe the smallest plain case: four 4-bit pixels are 16 bits, padded to a
  // 4-byte row, so two rows hold 8 bytes of pixels.
  std::int32_t width = 4, height = 2;
  std::uint16_t bits = 4;
  std::uint32_t header = 40, colours_used = 0, image_size = 0;
  int fill = kBackgroundEntry;
  int cut = 0;  // bytes cut off the end

  QByteArray File() const {
    // A zero colour count means the full table for the depth, as in the bitmap format. A count of
    // 8 gives entries 0 to 7, while the pixels may still name a higher index.
    const std::uint32_t entries = colours_used ? colours_used : (bits == 4 ? 16 : 256);
    // Bitmap rows are padded to 32 bits: at 4 bits a pixel, (16 + 31) / 32 * 4 is 4 bytes, and at
    // 8 bits, (32 + 31) / 32 * 4 is also 4.
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * bits + 31) / 32 * 4;
    QByteArray info(40, '\0');
    auto put32 = [&](int at, std::uint32_t v) { std::memcpy(info.data() + at, &v, 4); };
    // Just the size field follows `header`; the block itself stays 40 bytes long, so a value of 12
    // tests how the loader judges the field and not a shorter file.
    put32(0, header);
    put32(4, static_cast<std::uint32_t>(width));
    put32(8, static_cast<std::uint32_t>(height));
    std::uint16_t planes = 1;
    std::memcpy(info.data() + 12, &planes, 2);
    std::memcpy(info.data() + 14, &bits, 2);
    put32(20, image_size);
    put32(32, colours_used);
    QByteArray table;
    // Entry 10 is the one entry that is not zero. If the loader left it alone the pixels would
    // come out grey, which is neither the requested colour nor the black of the other entries.
    for (std::uint32_t i = 0; i < entries; ++i) table.append(QByteArray(4, static_cast<char>(i == 10 ? 0x7F : 0)));
    // A negative height marks rows stored top-down, so -2 still means two rows of pixels.
    const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
    // A byte holds two pixels at 4 bits, so the index goes into both halves: index 10 gives 0xAA.
    // At 8 bits the index is the byte.
    QByteArray pixels(static_cast<int>(stride * rows), static_cast<char>(bits == 4 ? fill << 4 | fill : fill));
    QByteArray body = info + table + pixels;
    // The cut comes after everything is joined, so it takes pixel bytes first: a cut of 1 leaves
    // the header and table whole and 7 of the 8 pixel bytes.
    body.chop(cut);
    QByteArray file("BM");
    // Past the two signature bytes the 14-byte file header stays zero, including the offset of the
    // pixels. A loader that takes these files has to work out where the pixels start from the info
    // header and the table.
    file.append(QByteArray(12, '\0'));
    return file + body;
  }
};

// Gives each test a fresh list widget with a known palette. The list boxes under test are locals
// of the test body bound to this widget, so they are gone before the fixture destroys it.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is constructed, so this has to come
    // before the list is made.
    plat::testkit::offscreen_application();
    plat::qt::install();
    list_ = std::make_unique<QListWidget>();
    // Fixing the palette keeps the expected colours independent of the platform's theme. It is set
    // before a test binds its list box, because the bitmaps are recoloured for these two
    // backgrounds.
    list_->setPalette(Palette());
  }
  // The hook is not a member of the fixture, so it is emptied by hand; otherwise it could outlast
  // the test that set it.
  void TearDown() override { plat::ui::set_answer_hook({}); }

  static QPalette Palette() {
    QPalette palette;
    palette.setColor(QPalette::Base, kWhite);
    palette.setColor(QPalette::Highlight, kDarkBlue);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::HighlightedText, kWhite);
    return palette;
  }
  // A module of its own in the net's directory, holding `dibs` by id.
  BitmapModule Module(const std::vector<std::pair<int, Dib>>& dibs) {
    // A second call in the same test writes to the same directory and replaces files with the same
    // id. The directory belongs to `net_`, so the returned module is of use only while the fixture
    // lives.
    QString dir = QString::fromStdString((net_.root() / "bitmaps").string());
    QDir().mkpath(dir);
    for (const auto& [id, dib] : dibs) {
      QFile file(dir + "/" + QString::number(id) + ".bmp");
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      // The file is closed, and so flushed, when `file` goes out of scope at the end of each turn,
      // before a loader can look for it.
      file.write(dib.File());
    }
    return {dir};
  }
  // Paints row `row` of the list the way the list view asks for it, into an image of the row.
  QImage PaintRow(CTreeListBox& box, int row, int width, int height, bool selected) {
    QImage image(width, height, QImage::Format_RGB32);
    // Magenta is in neither the palette nor the expected mark colours, so a magenta pixel left
    // afterwards is one that the row did not paint.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, width, height);
    option.state = selected ? QStyle::State_Selected : QStyle::State_None;
    // Calling the delegate directly puts the row's corner at (0, 0) of the image, so the checks
    // can use coordinates relative to the row whichever row it is.
    box.paint(&painter, option, list_->model()->index(row, 0));
    return image;
  }
  // Looks for an exact match. Points outside the image are skipped, so an area that lies wholly
  // outside reports that the colour is absent; a check for absence needs an area that really
  // covers the image.
  static bool HasColour(const QImage& image, QColor colour, QRect area) {
    // QRect's right and bottom edges are inclusive: a rectangle at x = 30 that is 40 wide ends at
    // 69, hence the `<=` in both loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (image.valid(x, y) && QColor(image.pixel(x, y)) == colour) return true;
    return false;
  }

  plat::testkit::TempNet net_;
  std::unique_ptr<QListWidget> list_;
};

TEST(ListGeometry, MarkColumnsBitmapIndexesAndDrawSteps) {
  // Within a row the columns stand a constant whole number of pixels apart: 37 at width 310, 12 at
  // 100, 3 at 25, 1 at 9. At 310 the last 18-pixel mark ends at 302, inside the row; a width of 0
  // must not fail.
  const std::pair<int, std::array<int, 4>> columns[] = {
      {310, {173, 210, 247, 284}}, {100, {56, 68, 80, 92}}, {25, {14, 17, 20, 23}}, {9, {5, 6, 7, 8}}, {0, {0, 0, 0, 0}}};
  for (const auto& [width, expected] : columns) EXPECT_EQ(MarkColumns(width), expected) << width;

  // An index is the base plus 1 when selected plus 2 when expanded, so base 4 selected gives 5. A
  // base of -1 means no bitmap and must stay -1, since adding 3 would turn it into the valid index
  // 2.
  struct Index {
    int base;
    bool selected, expanded;
    int index;
  };
  const Index indexes[] = {{0, false, false, 0}, {0, true, false, 1}, {0, false, true, 2}, {0, true, true, 3},
                           {4, true, false, 5},  {-1, true, true, -1}};
  for (const auto& i : indexes) EXPECT_EQ(BitmapIndex(i.base, i.selected, i.expanded), i.index) << i.base;

  // Each entry of `steps` is one drawing pass, true for the highlighted look. Drawing a selected
  // row entirely takes a plain pass and then a highlighted one, a selection change takes one pass
  // in the new state, and a focus change draws nothing.
  struct Steps {
    UINT action, state;
    std::vector<bool> steps;
  };
  const Steps plans[] = {
      {ODA_DRAWENTIRE, 0, {false}},
      {ODA_DRAWENTIRE, ODS_SELECTED, {false, true}},
      {ODA_SELECT, ODS_SELECTED, {true}},
      {ODA_SELECT, 0, {false}},
      {ODA_FOCUS, ODS_SELECTED | ODS_FOCUS, {}},
      {ODA_FOCUS, ODS_FOCUS, {}},
  };
  for (const auto& p : plans) EXPECT_EQ(DrawSteps(p.action, p.state), p.steps) << p.action << "/" << p.state;
}

TEST_F(Lists, TheLoaderReplacesTheBackgroundEntryAndRefusesWhatItCannotCopy) {
  // Each variant below departs from this one in a single field, so a failing id points at the
  // property that caused it.
  Dib plain;
  Dib eight = plain;
  eight.bits = 8;
  Dib old_header = plain;
  old_header.header = 12;
  Dib cut = plain;
  cut.cut = 1;
  Dib sized = plain;
  sized.image_size = 8;  // two rows of four bytes
  Dib short_table = plain;
  // The pixels still use the background index, which lies past the eight entries. The bitmap is
  // expected to load and show black instead of being refused.
  short_table.colours_used = 8;
  Dib top_down = plain;
  top_down.height = -2;
  BitmapModule module = Module({{1, plain}, {2, eight}, {3, old_header}, {4, cut}, {5, sized}, {6, short_table},
                                {7, top_down}});

  struct Row {
    int id;
    bool loads;
    QColor background;  // of pixel (0, 0)
  };
  // Id 99 has no file in the module, so it covers the missing bitmap next to the malformed ones.
  const Row rows[] = {{1, true, kDarkBlue}, {2, false, {}}, {3, false, {}}, {4, false, {}}, {99, false, {}},
                      {5, true, kDarkBlue}, {6, true, Qt::black} /* no entry 10 to replace */,
                      {7, true, kDarkBlue}};
  for (const auto& row : rows) {
    QPixmap bitmap = LoadRecolouredBitmap(module, row.id, kDarkBlue);
    // This must be an ASSERT: going on with a null pixmap would make the size and pixel checks
    // below meaningless.
    ASSERT_EQ(!bitmap.isNull(), row.loads) << row.id;
    if (!row.loads) continue;
    EXPECT_EQ(bitmap.size(), QSize(4, 2)) << row.id;
    EXPECT_EQ(QColor(bitmap.toImage().pixel(0, 0)), row.background) << row.id;
  }

  // The plug-in's own marks and icon: only the background changes.
  const std::pair<int, QSize> own[] = {{kSetMarkBitmap, {18, 16}}, {kClearMarkBitmap, {18, 16}}, {kGroupBitmap, {32, 32}}};
  // The corner pixel shows that the background took the new colour, and the search for bright
  // green shows that none of the old background is left elsewhere in the bitmap.
  for (const auto& [id, size] : own) {
    QImage image = LoadRecolouredBitmap(kPluginBitmaps, id, kWhite).toImage();
    ASSERT_EQ(image.size(), size) << id;
    EXPECT_EQ(QColor(image.pixel(0, 0)), kWhite) << id;
    EXPECT_FALSE(HasColour(image, kBrightGreen, image.rect())) << id;
  }
  // These two points lie on the strokes of the check and the cross. The painted-row test uses the
  // same offsets to tell one mark from the other.
  EXPECT_EQ(QColor(LoadRecolouredBitmap(kPluginBitmaps, kSetMarkBitmap, kWhite).toImage().pixel(3, 10)), kDarkGreen);
  EXPECT_EQ(QColor(LoadRecolouredBitmap(kPluginBitmaps, kClearMarkBitmap, kWhite).toImage().pixel(7, 7)), kRed);
}

TEST_F(Lists, BitmapPairsAreFourEntriesOnWindowAndHighlightOrNothing) {
  Dib eight;
  eight.bits = 8;
  BitmapModule broken = Module({{2, eight}});
  CEventListBox events;
  events.Bind(list_.get());
  // The return value is the index of the pair's first entry: 0 for the first pair, 4 for the
  // second. It is the base that BitmapIndex counts from, so the order of the four entries below
  // must agree with its offsets: +1 is the highlight version, +2 the second bitmap.
  EXPECT_EQ(events.AddBitmapPair(kPluginBitmaps, kSetMarkBitmap, kClearMarkBitmap), 0);
  EXPECT_EQ(events.AddBitmapPair(kPluginBitmaps, kClearMarkBitmap, kClearMarkBitmap), 4);
  ASSERT_EQ(events.bitmaps().size(), 8u);
  // Set mark on window, on highlight, then the clear mark on window, on highlight.
  const std::pair<QColor, QColor> order[] = {{kWhite, kDarkGreen}, {kDarkBlue, kDarkGreen}, {kWhite, kRed}, {kDarkBlue, kRed}};
  for (int i = 0; i < 4; ++i) {
    QImage image = events.bitmaps()[static_cast<std::size_t>(i)].toImage();
    EXPECT_EQ(QColor(image.pixel(0, 0)), order[i].first) << i;
    EXPECT_TRUE(HasColour(image, order[i].second, image.rect())) << i;
  }
  EXPECT_EQ(events.AddBitmapPair(broken, kSetMarkBitmap, 2), -1);
  EXPECT_EQ(events.AddBitmapPair(broken, 2, kSetMarkBitmap), -1);
  EXPECT_EQ(events.bitmaps().size(), 8u) << "a failed pair adds nothing";
}

TEST_F(Lists, ItemsCarryRecordsAndValues) {
  CTreeListBox box;
  box.Bind(list_.get());
  TreeListItem* a = box.AddItem("A", 4, -1);
  TreeListItem* c = box.AddItem("C", -1, -1);
  // Position -1 appends, while 1 inserts before the present row 1. C therefore moves from row 1 to
  // row 2, and its record pointer stays good.
  TreeListItem* b = box.AddItem("B", -1, 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(box.AddItem("X", -1, 7), nullptr) << "a position past the end is refused";
  // Of the negative positions -1 alone means the end; -2 is refused just like a position that is
  // too large.
  EXPECT_EQ(box.AddItem("X", -1, -2), nullptr);
  EXPECT_EQ(box.GetCount(), 3);
  EXPECT_EQ(box.GetText(1), "B");
  EXPECT_EQ(box.GetText(2), "C");
  EXPECT_EQ(a->image, 4);
  EXPECT_EQ(a->level, 0);
  EXPECT_EQ(a->value, 0);
  EXPECT_EQ(a->text, "A");
  EXPECT_FALSE(a->expanded);
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_TRUE(a->children.empty());

  // The list keeps the value whole, and a write through the record shows at the item's present
  // row. Cutting a value to its low 16 bits is therefore not the list's work.
  c->value = 0x10003;
  EXPECT_EQ(box.GetItemValue(2), 0x10003);
  EXPECT_EQ(box.SetItemValue(1, 5), 0);
  EXPECT_EQ(b->value, 5);
  // A row out of range reads as -1, which as a bit mask has every bit set. Code that tests
  // delivery bits has to bear that in mind when no row is selected.
  EXPECT_EQ(box.GetItemValue(3), -1);
  EXPECT_EQ(box.GetItemValue(-1), -1);
  EXPECT_EQ(box.SetItemValue(3, 1), -1);
  EXPECT_EQ(box.GetCurSel(), -1);
  box.SetCurSel(1);
  EXPECT_EQ(box.GetCurSel(), 1);
  box.ResetContent();
  EXPECT_EQ(box.GetCount(), 0);
  EXPECT_EQ(box.GetCurSel(), -1);
}

TEST_F(Lists, RecordsDestroyTheirChildrenAndLeaveTheirParent) {
  // The records come from `new` because a parent deletes its children; one on the stack would be
  // destroyed twice.
  auto* root = new TreeListItem;
  auto* child = new TreeListItem;
  auto* grandchild = new TreeListItem;
  auto* sibling = new TreeListItem;
  // The links are set by hand in both directions, and both are needed: `parent` lets a dying
  // record take itself out of the list above it, `children` tells it what to destroy.
  child->parent = sibling->parent = root;
  root->children = {child, sibling};
  grandchild->parent = child;
  child->children = {grandchild};
  // The sibling must leave its parent's list here, or deleting the root would delete it a second
  // time.
  delete sibling;
  EXPECT_EQ(root->children, std::vector<TreeListItem*>{child});
  delete root;  // child and grandchild go with it (the sanitizer sees a leak or a double free)
}

TEST_F(Lists, EventRowsShowTheirMarksOnTheRowColourWithNoBrightGreen) {
  CEventListBox events;
  events.Bind(list_.get());
  // Events have no expanded look, so both halves of each pair are the same mark. The two calls
  // return 0 and 4, the bases that SetMarkBitmaps then receives.
  const int set = events.AddBitmapPair(kPluginBitmaps, kSetMarkBitmap, kSetMarkBitmap);
  const int clear = events.AddBitmapPair(kPluginBitmaps, kClearMarkBitmap, kClearMarkBitmap);
  events.SetMarkBitmaps(set, clear);
  const int values[] = {15, 5, 0, 0x10003 & 0xFFFF};
  for (int v : values) events.AddItem("Event " + std::to_string(v), -1, -1)->value = v;

  const std::array<int, 4> columns = MarkColumns(310);
  for (int row = 0; row < 4; ++row) {
    for (bool selected : {false, true}) {
      QImage image = PaintRow(events, row, 310, 16, selected);
      const QColor background = selected ? kDarkBlue : kWhite;
      EXPECT_FALSE(HasColour(image, kBrightGreen, image.rect())) << row;
      EXPECT_FALSE(HasColour(image, Qt::magenta, image.rect())) << "the whole row is filled";
      for (int k = 0; k < 4; ++k) {
        const int x = columns[static_cast<std::size_t>(k)];
        // Bit 0 is the leftmost column. A value of 5 is 1 + 4, so checks are due at x = 173 and
        // 247 and crosses at 210 and 284.
        const bool bit = (values[row] & (1 << k)) != 0;
        // A check has dark green at (3, 10) of its bitmap, a cross red at (7, 7).
        EXPECT_EQ(QColor(image.pixel(x + 3, 10)) == kDarkGreen, bit) << row << "/" << k;
        EXPECT_EQ(QColor(image.pixel(x + 7, 7)) == kRed, !bit) << row << "/" << k;
        // The mark's corner is bitmap background, so it has to match the row, or the mark would
        // stand in a box of the wrong colour.
        EXPECT_EQ(QColor(image.pixel(x, 0)), background) << row << "/" << k;
      }
    }
  }
}

TEST_F(Lists, GroupRowsShowTheIconAndCentredNameAndReportAMissingRecordOnce) {
  plat::testkit::QtPerson person;
  CGroupListBox groups;
  groups.Bind(list_.get());
  const int icon = groups.AddBitmapPair(kPluginBitmaps, kGroupBitmap, kGroupBitmap);
  groups.AddItem("K20", icon, -1);
  EXPECT_EQ(groups.MeasureItem(), 50);

  // The 32-pixel icon is centred in the 100-pixel row, (100 - 32) / 2 = 34, which is where the
  // offsets below come from.
  QImage image = PaintRow(groups, 0, 100, 50, false);
  // The icon's black frame starts at (34 + 4, 1); its right part is cut at 30 pixels.
  EXPECT_EQ(QColor(image.pixel(34 + 4, 1)), Qt::black);
  EXPECT_EQ(QColor(image.pixel(34 + 29, 1)), kWhite) << "columns 30 and 31 of the icon are not copied";
  EXPECT_FALSE(HasColour(image, kBrightGreen, image.rect()));
  // The name's ink lies in the row's middle, from y = 33 down.
  EXPECT_TRUE(HasColour(image, Qt::black, QRect(30, 33, 40, 16)));
  // A short name that was aligned left would leave ink in these first 30 columns, so their being
  // empty shows the centring.
  EXPECT_FALSE(HasColour(image, Qt::black, QRect(0, 33, 30, 16)));

  // An item without a record: one box, and nothing drawn.
  list_->addItem("stray");
  QImage stray = PaintRow(groups, 1, 100, 50, false);
  PaintRow(groups, 1, 100, 50, true);
  EXPECT_FALSE(HasColour(stray, Qt::black, stray.rect()));
  ASSERT_TRUE(plat::testkit::run_until([&] { return !person.seen().empty(); }));
  EXPECT_EQ(person.seen()[0].caption, "ERROR");
  EXPECT_EQ(person.seen()[0].text, "CListBox Error in Draw entire");
  EXPECT_EQ(person.seen()[0].icon, QMessageBox::NoIcon);
  PaintRow(groups, 1, 100, 50, false);
  // A second box might come up only when events are handled. Running the loop a few times gives it
  // that chance, so the count is not taken too early.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(person.seen().size(), 1u);
}

TEST_F(Lists, SelectingARowRepaintsOldAndNewRows) {
  CEventListBox events;
  events.Bind(list_.get());
  // C++ leaves open which argument is evaluated first, so either pair may get base 0. That does no
  // harm here, because each call's result goes straight to the parameter it belongs to.
  events.SetMarkBitmaps(events.AddBitmapPair(kPluginBitmaps, kSetMarkBitmap, kSetMarkBitmap),
                        events.AddBitmapPair(kPluginBitmaps, kClearMarkBitmap, kClearMarkBitmap));
  for (int i = 0; i < 3; ++i) events.AddItem("E" + std::to_string(i), -1, -1)->value = 15;
  list_->resize(330, 120);
  list_->show();
  // Samples a point one pixel inside the row's corner, well left of the mark columns, so it reads
  // the row's own background.
  auto row_colour = [&](int row) {
    QImage shot = list_->viewport()->grab().toImage();
    return QColor(shot.pixel(1, list_->visualItemRect(list_->item(row)).top() + 1));
  };
  list_->setCurrentRow(0);
  EXPECT_TRUE(plat::testkit::run_until([&] { return row_colour(0) == kDarkBlue; }));
  // Jumping over row 1 checks both ends of the change, the new row highlighted and the old one
  // white again, and that the row between stays as it was.
  list_->setCurrentRow(2);
  EXPECT_TRUE(plat::testkit::run_until([&] { return row_colour(2) == kDarkBlue && row_colour(0) == kWhite; }));
  EXPECT_EQ(row_colour(1), kWhite);
  // The selection was made on the widget and not through SetCurSel, so this shows that the list
  // box reads the widget's current row.
  EXPECT_EQ(events.GetCurSel(), 2);
}

}  // namespace
