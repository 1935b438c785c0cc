// Owner-drawn list boxes of the alerting page. A list box is a QListWidget whose items are
// painted by one of these list objects (its item delegate). Every item carries a record
// (TreeListItem) with its bitmap pair, its value and its text; the list object keeps the
// bitmap table and owns the records and bitmaps. CGroupListBox draws each group as an icon with
// its name centred below, CEventListBox each event's name followed by four marks, a green check
// where a delivery bit is set and a red cross where it is clear. Bitmaps come from a module's
// 16-colour bitmap resources, loaded twice: on the window colour and on the highlight colour.
#pragma once
#include <QAbstractItemDelegate>
#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"

class QListWidget;
class QPainter;

namespace zrvcfg {

// Where a module's bitmap resources are: a directory of "<id>.bmp" files, among the Qt resources
// (":/...") or in the file system. A resource is the file without its 14-byte file header, so it
// starts with the 40-byte bitmap information header.
struct BitmapModule {
  QString directory;
  std::optional<QByteArray> FindBitmap(int id) const;
};

// The plug-in's own bitmaps (compiled into it as Qt resources).
inline const BitmapModule kPluginBitmaps{":/ZrvCfg.ZRV/bitmaps"};

// Bitmap ids of the plug-in.
inline constexpr int kSetMarkBitmap = 135;    // 18 x 16, dark green check: delivery bit set
inline constexpr int kClearMarkBitmap = 136;  // 18 x 16, red cross: delivery bit clear
inline constexpr int kGroupBitmap = 140;      // 32 x 32, computer: every group

// The colour-table entry that the loader replaces by the background colour (bright green in
// the standard 16-colour table that the resources carry).
inline constexpr int kBackgroundEntry = 10;

// Loads bitmap `id` of `module` with colour-table entry 10 replaced by `colour`. Null when the
// resource is missing, is not a 4-bit bitmap with a 40-byte header, or is cut short.
QPixmap LoadRecolouredBitmap(const BitmapModule& module, int id, QColor colour);

// One list item's record.
struct TreeListItem {
  TreeListItem() = default;
  TreeListItem(const TreeListItem&) = delete;
  TreeListItem& operator=(const TreeListItem&) = delete;
  // Destroys the children first, then leaves the parent's children.
  ~TreeListItem();

  int image = -1;  // base index of the item's bitmap pair in the list's table; -1 for none
  int level = 0;   // nesting depth
  int value = 0;   // the alerting page keeps an event's delivery mask here
  std::vector<TreeListItem*> children;  // owned
  std::string text;                     // a copy of the list box's text
  BOOL expanded = FALSE;                // selects the second bitmap of the pair
  TreeListItem* parent = nullptr;
};

// What a draw request asks for, as the list box hands it over.
inline constexpr UINT ODA_DRAWENTIRE = 0x1;
inline constexpr UINT ODA_SELECT = 0x2;
inline constexpr UINT ODA_FOCUS = 0x4;
inline constexpr UINT ODS_SELECTED = 0x1;
inline constexpr UINT ODS_FOCUS = 0x10;

struct DrawItemRequest {
  UINT action = ODA_DRAWENTIRE;
  UINT state = 0;
  int item = -1;                  // the item's index
  QRect rect;                     // the item's rectangle in the list
  TreeListItem* data = nullptr;   // the item's record, if it has one
};

// The backgrounds a draw request paints, in order, each followed by PaintItem: true for the
// highlight colour (PaintItem selected), false for the window colour. Focus changes paint nothing.
std::vector<bool> DrawSteps(UINT action, UINT state);

// The table index of an item's bitmap in a pair with base `base`: -1 (none) for a negative base.
int BitmapIndex(int base, bool selected, bool expanded);

// Left edges of the event list's four mark columns in a row `width` pixels wide, from the row's
// left edge: 0.56 of the width, then 0.12 of it apart (both truncated).
std::array<int, 4> MarkColumns(int width);

class CTreeListBox : public QAbstractItemDelegate {
 public:
  CTreeListBox();
  ~CTreeListBox() override;

  // Makes this object the painter of `list`'s items (the page binds its controls with it).
  void Bind(QListWidget* list);
  QListWidget* list() const { return list_; }

  // A new record (image, level 0, value 0, no children, the text, not expanded, no parent) with
  // its text inserted at `position` (-1: at the end; no sorting). Null, with nothing added, when
  // the list refuses the position.
  TreeListItem* AddItem(const std::string& text, int image, int position);
  // Loads `first` and `second` of `module` on the window and on the highlight colour (first on
  // window, first on highlight, second on window, second on highlight) and appends the four to
  // the table; the index of the first of them, or -1 with the table unchanged when one fails.
  int AddBitmapPair(const BitmapModule& module, int first, int second);
  // The item's value; -1 when there is no such item.
  int GetItemValue(int index) const;
  // 0, or -1 when there is no such item.
  int SetItemValue(int index, int value);

  // The standard list-box operations the page uses. Selecting from the program does not notify
  // the page, as a user's selection does.
  int GetCount() const;
  int GetCurSel() const;  // -1: none
  void SetCurSel(int index);
  std::string GetText(int index) const;  // "" when there is no such item
  void ResetContent();                   // every item and record goes
  void InvalidateItem(int index);        // the row is painted again

  const std::vector<QPixmap>& bitmaps() const { return bitmaps_; }

  // Paints one item for a draw request (the backgrounds of DrawSteps and PaintItem on each).
  virtual void DrawItem(QPainter& painter, const DrawItemRequest& request);
  // The item height.
  virtual int MeasureItem() const { return 16; }
  // Paints one item's content on its already filled background.
  virtual void PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected);

  // The list's colours: window, highlight, window text and highlight text.
  QColor WindowColour() const;
  QColor HighlightColour() const;
  QColor TextColour(bool selected) const;

  // QAbstractItemDelegate: every paint of an item is a draw-entire request.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  TreeListItem* RecordAt(int index) const;
  // Copies at most `size` x `size` pixels of bitmap `index` (none when out of the table) to `at`.
  void DrawBitmap(QPainter& painter, int index, QPoint at, int size) const;
  // A draw request for an item without a record: the list tells the user once, in a box it
  // owns, with `text` (shown after the paint, since a paint must not wait for the user).
  void ReportMissingRecord(const char* text);

 private:
  QListWidget* list_ = nullptr;
  std::vector<QPixmap> bitmaps_;
  std::vector<std::unique_ptr<TreeListItem>> records_;
  bool missing_reported_ = false;
};

// The group list: a 30 x 30 icon with the group's name centred below it, 50 pixels a row.
class CGroupListBox : public CTreeListBox {
 public:
  int MeasureItem() const override { return 50; }
  void PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected) override;
};

// The event list: the event's name and four marks (bits 1, 2, 4, 8 of its value), 16 pixels a row.
class CEventListBox : public CTreeListBox {
 public:
  // The bases of the set-mark and clear-mark pairs in this list's table.
  void SetMarkBitmaps(int set_base, int clear_base) {
    set_base_ = set_base;
    clear_base_ = clear_base;
  }
  void PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected) override;

 private:
  int set_base_ = -1, clear_base_ = -1;
};

}  // namespace zrvcfg
