/*
 * Turns 4-bit bitmap resources into pixmaps on a chosen background and paints list rows with them.
 * Qt calls paint, which makes a draw request; DrawItem fills the background for each step from
 * DrawSteps and lets the virtual PaintItem draw the content. A row finds its record through an
 * address stored in its list item, so items and records have to be dropped together. A record's
 * image is a base returned by AddBitmapPair, to which BitmapIndex adds the row's state. Bind comes
 * first: without a list, items are refused and colours come from the application's palette.
 */
#include "tree_list_box.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>

#include "plat/qt/backend.h"
#include "plat/ui.h"

namespace zrvcfg {
namespace {

constexpr int kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr int kRecordRole = Qt::UserRole + 1;

// Little-endian words of a bitmap resource (the caller checks the bounds).
using Bytes = std::vector<unsigned char>;
// The top byte is widened before its shift, because an unsigned char promotes to int and a value
// of 0x80 or more would reach the sign bit. Bytes 28 00 00 00 read as 40.
std::uint32_t U32At(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::int32_t I32At(const Bytes& bytes, std::size_t at) { return static_cast<std::int32_t>(U32At(bytes, at)); }
std::uint16_t U16At(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Asks for the active colour group, so a row keeps its colours when the window loses the focus.
QColor SystemColour(const QListWidget* list, QPalette::ColorRole role) {
  return (list ? list->palette() : QApplication::palette()).color(QPalette::Active, role);
}

}  // namespace

std::optional<QByteArray> BitmapModule::FindBitmap(int id) const {
  QFile file(directory + "/" + QString::number(id) + ".bmp");
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  // A file of exactly 14 bytes passes and gives an empty resource, which the size test in
  // LoadRecolouredBitmap then turns away.
  if (bytes.size() < kFileHeaderBytes || !bytes.startsWith("BM")) return std::nullopt;
  return bytes.mid(kFileHeaderBytes);
}

QPixmap LoadRecolouredBitmap(const BitmapModule& module, int id, QColor colour) {
  std::optional<QByteArray> resource = module.FindBitmap(id);
  // The word readers below do not check bounds, so the whole 40-byte header has to be there before
  // the first field is read.
  if (!resource || resource->size() < static_cast<int>(kInfoHeaderBytes)) return {};
  const Bytes dib(resource->begin(), resource->end());
  if (U32At(dib, 0) != kInfoHeaderBytes || U16At(dib, 14) != 4) return {};
  const std::int32_t width = I32At(dib, 4);
  const std::int32_t height = I32At(dib, 8);
  // Only uncompressed pixels can be copied as they are.
  if (width <= 0 || height == 0 || height == INT32_MIN || U32At(dib, 16) != 0) return {};
  // A negative height means rows stored top-down. INT32_MIN, excluded above, has no positive
  // counterpart, so this negation cannot overflow.
  const std::uint32_t rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
  const std::uint32_t used = U32At(dib, 32);
  // A count of 0 in the header stands for the full table, 16 entries at 4 bits a pixel.
  const std::uint32_t colours = used ? used : 16;
  // Each row is padded to a multiple of 4 bytes: a width of 18 needs 72 bits, which rounds up to
  // 12 bytes. The 64-bit arithmetic keeps a huge width from wrapping and passing the size test
  // below.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 4 + 31) / 32 * 4;
  const std::uint64_t needed = stride * rows;
  std::uint64_t image_size = U32At(dib, 20);
  if (image_size == 0) image_size = needed;
  // The copy: header, colour table and image bits, all within the resource.
  const std::uint64_t bits_at = kInfoHeaderBytes + 4ull * colours;
  if (colours > 256 || image_size < needed || bits_at + image_size > dib.size())
    return {};
  Bytes copy(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(bits_at + image_size));
  // The background entry becomes the colour, in the table's blue, green, red, reserved order. A
  // table too short to have that entry has nothing to replace.
  if (colours > kBackgroundEntry) {
    // Entry 10 starts at byte 40 + 4 * 10 = 80 of the copy.
    unsigned char* entry = copy.data() + kInfoHeaderBytes + 4 * kBackgroundEntry;
    entry[0] = static_cast<unsigned char>(colour.blue());
    entry[1] = static_cast<unsigned char>(colour.green());
    entry[2] = static_cast<unsigned char>(colour.red());
    entry[3] = 0;
  }

  QImage image(width, static_cast<int>(rows), QImage::Format_Indexed8);
  if (image.isNull()) return {};
  QList<QRgb> table(16, qRgb(0, 0, 0));  // pixels beyond a short table show black
  // A 4-bit pixel cannot index past entry 15, so further entries of a longer table matter only for
  // where the bits begin.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(colours, 16); ++i) {
    const unsigned char* e = copy.data() + kInfoHeaderBytes + 4 * i;
    table[static_cast<int>(i)] = qRgb(e[2], e[1], e[0]);
  }
  image.setColorTable(table);
  const unsigned char* bits = copy.data() + bits_at;
  for (std::uint32_t y = 0; y < rows; ++y) {
    // Rows are stored bottom-up unless the height is negative.
    const unsigned char* row = bits + stride * (height > 0 ? rows - 1 - y : y);
    // Two pixels share a byte, the left one in the high half: 0xA3 unpacks to entries 10 and 3.
    // The image holds one byte a pixel.
    uchar* out = image.scanLine(static_cast<int>(y));
    for (std::int32_t x = 0; x < width; ++x) out[x] = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
  }
  return QPixmap::fromImage(image);
}

TreeListItem::~TreeListItem() {
  for (TreeListItem* child : children) {
    // Cleared before the delete, or the child's destructor would erase itself from the vector that
    // this loop is walking.
    child->parent = nullptr;
    delete child;
  }
  if (parent) std::erase(parent->children, this);
}

// A draw-entire request for a selected row gives {false, true}: the plain row first, then the
// highlighted one over it. Losing the selection gives {false}, and a focus change alone gives an
// empty list.
std::vector<bool> DrawSteps(UINT action, UINT state) {
  std::vector<bool> steps;
  const bool selected = (state & ODS_SELECTED) != 0;
  if (action & ODA_DRAWENTIRE) steps.push_back(false);
  if (selected && (action & (ODA_DRAWENTIRE | ODA_SELECT))) steps.push_back(true);
  if (!selected && (action & ODA_SELECT)) steps.push_back(false);
  return steps;
}

// The offsets follow the order in which AddBitmapPair appends. With base 4 the plain row uses 4,
// selected 5, expanded 6 and both 7.
int BitmapIndex(int base, bool selected, bool expanded) {
  if (base < 0) return -1;
  return base + (expanded ? 2 : 0) + (selected ? 1 : 0);
}

// A width of 210 gives 117 (from 117.6) and a step of 25 (from 25.2), so 117, 142, 167 and 192.
// The step is truncated once and reused, which keeps the columns evenly spaced; the page places
// its headings with this same function.
std::array<int, 4> MarkColumns(int width) {
  const int first = static_cast<int>(static_cast<double>(width) * 0.56);
  const int step = static_cast<int>(static_cast<double>(width) * 0.12);
  return {first, first + step, first + 2 * step, first + 3 * step};
}

// ---- CTreeListBox ----

CTreeListBox::CTreeListBox() = default;
CTreeListBox::~CTreeListBox() = default;

// A view does not take ownership of its delegate, so destroying this object stays with its holder.
// Single selection is what lets GetCurSel take the first selected item as the answer.
void CTreeListBox::Bind(QListWidget* list) {
  list_ = list;
  list->setItemDelegate(this);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
}

TreeListItem* CTreeListBox::AddItem(const std::string& text, int image, int position) {
  auto record = std::make_unique<TreeListItem>();
  record->image = image;
  record->text = text;
  if (!list_ || position < -1 || position > list_->count()) return nullptr;  // the record goes
  const int row = position == -1 ? list_->count() : position;
  auto* item = new QListWidgetItem(QString::fromStdString(text));
  // The item keeps the record's address, which stays valid when the unique_ptr moves and when
  // records_ grows. It is set before the insertion, so a paint that follows finds it. records_ is
  // in order of adding, not of rows, so a row number must not be used to index it.
  item->setData(kRecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(record.get())));
  list_->insertItem(row, item);
  records_.push_back(std::move(record));
  return records_.back().get();
}

int CTreeListBox::AddBitmapPair(const BitmapModule& module, int first, int second) {
  const QColor window = WindowColour(), highlight = HighlightColour();
  // The colours are baked in at load time, so the list has to be bound first for its own palette
  // to count. All four are loaded before the table is touched; the first successful call returns
  // 0, the next one 4.
  QPixmap loaded[4] = {LoadRecolouredBitmap(module, first, window), LoadRecolouredBitmap(module, first, highlight),
                       LoadRecolouredBitmap(module, second, window), LoadRecolouredBitmap(module, second, highlight)};
  for (const QPixmap& bitmap : loaded)
    if (bitmap.isNull()) return -1;
  const int base = static_cast<int>(bitmaps_.size());
  bitmaps_.insert(bitmaps_.end(), std::begin(loaded), std::end(loaded));
  return base;
}

TreeListItem* CTreeListBox::RecordAt(int index) const {
  if (!list_ || index < 0 || index >= list_->count()) return nullptr;
  // An item without this data reads as 0 and so gives a null record, the case that the PaintItem
  // methods handle.
  return reinterpret_cast<TreeListItem*>(list_->item(index)->data(kRecordRole).value<quintptr>());
}

int CTreeListBox::GetItemValue(int index) const {
  TreeListItem* record = RecordAt(index);
  return record ? record->value : -1;
}

int CTreeListBox::SetItemValue(int index, int value) {
  TreeListItem* record = RecordAt(index);
  if (!record) return -1;
  record->value = value;
  return 0;
}

int CTreeListBox::GetCount() const { return list_ ? list_->count() : 0; }

int CTreeListBox::GetCurSel() const {
  if (!list_) return -1;
  // Qt keeps the selection and the current row apart, and the selection is what the user sees
  // highlighted.
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  return selected.isEmpty() ? -1 : list_->row(selected.front());
}

// The blocked signals keep the page's change handlers from running, so a caller has to bring
// dependent controls up to date itself. Index 0 on an empty list takes the clearing branch.
void CTreeListBox::SetCurSel(int index) {
  if (!list_) return;
  QSignalBlocker quiet(list_);
  if (index < 0 || index >= list_->count()) {
    list_->clearSelection();
    list_->setCurrentRow(-1);
  } else {
    list_->setCurrentRow(index);
  }
}

std::string CTreeListBox::GetText(int index) const {
  if (!list_ || index < 0 || index >= list_->count()) return {};
  return list_->item(index)->text().toStdString();
}

// The items go before the records, so no item is left holding the address of a freed record.
// Signals are blocked because clearing would otherwise call the page's handlers halfway through.
// The bitmap table stays, and bases handed out earlier remain valid.
void CTreeListBox::ResetContent() {
  if (list_) {
    QSignalBlocker quiet(list_);
    list_->clear();
  }
  records_.clear();
}

// Changing a record's value does not reach Qt, so after SetItemValue the row shows its old marks
// until this asks for a repaint.
void CTreeListBox::InvalidateItem(int index) {
  if (!list_ || index < 0 || index >= list_->count()) return;
  list_->viewport()->update(list_->visualItemRect(list_->item(index)));
}

QColor CTreeListBox::WindowColour() const { return SystemColour(list_, QPalette::Base); }
QColor CTreeListBox::HighlightColour() const { return SystemColour(list_, QPalette::Highlight); }
QColor CTreeListBox::TextColour(bool selected) const {
  return SystemColour(list_, selected ? QPalette::HighlightedText : QPalette::Text);
}

void CTreeListBox::DrawItem(QPainter& painter, const DrawItemRequest& request) {
  const QColor window = WindowColour();
  for (bool selected : DrawSteps(request.action, request.state)) {
    painter.fillRect(request.rect, selected ? HighlightColour() : window);
    PaintItem(painter, request, selected);
  }
}

// Copies without scaling: with size 20 an 18 x 16 mark is drawn whole, with size 30 a 32 x 32 icon
// loses its last two rows and columns. An index of -1, from a failed load, draws nothing.
void CTreeListBox::DrawBitmap(QPainter& painter, int index, QPoint at, int size) const {
  if (index < 0 || index >= static_cast<int>(bitmaps_.size())) return;
  const QPixmap& bitmap = bitmaps_[static_cast<std::size_t>(index)];
  painter.drawPixmap(at, bitmap, QRect(0, 0, size, size).intersected(bitmap.rect()));
}

void CTreeListBox::ReportMissingRecord(const char* text) {
  if (missing_reported_ || !list_) return;
  // Set before the timer starts, so further paints in the meantime queue no second box. The text
  // is captured as a pointer and must outlive the delay, as the callers' string literals do.
  missing_reported_ = true;
  QPointer<QListWidget> owner = list_;
  QTimer::singleShot(0, list_, [owner, text] {
    if (owner) plat::MessageBox(plat::qt::handle_of(owner), text, "ERROR", plat::MB_OK);
  });
}

void CTreeListBox::PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected) {
  TreeListItem* record = RecordAt(request.item);
  if (!record) {
    ReportMissingRecord("CTreeView Error in Draw entire");
    return;
  }
  const QRect& r = request.rect;
  // At level 2 the bitmap starts 60 pixels in and the text 80, just past the 20 pixels that the
  // bitmap may take.
  const int indent = 30 * record->level;
  painter.setPen(TextColour(selected));
  painter.drawText(QRect(r.left() + indent + 20, r.top(), r.width(), r.height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, QString::fromStdString(GetText(request.item)));
  DrawBitmap(painter, BitmapIndex(record->image, selected, record->expanded), QPoint(r.left() + indent, r.top()), 20);
}

void CTreeListBox::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  DrawItemRequest request;
  request.action = ODA_DRAWENTIRE;
  request.state = (option.state & QStyle::State_Selected) ? ODS_SELECTED : 0;
  if (option.state & QStyle::State_HasFocus) request.state |= ODS_FOCUS;
  request.item = index.row();
  request.rect = option.rect;
  request.data = RecordAt(index.row());
  painter->save();
  // The PaintItem methods draw text with TextDontClip, so without this clip a long name would run
  // into neighbouring areas. The save and restore around it give Qt back its own pen and clip.
  painter->setClipRect(option.rect);
  // Painting is what a list box does for its owner: the object itself is not changed by it,
  // apart from the once-only report of a missing record.
  const_cast<CTreeListBox*>(this)->DrawItem(*painter, request);
  painter->restore();
}

QSize CTreeListBox::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(option.rect.width(), MeasureItem());
}

// ---- CGroupListBox ----

void CGroupListBox::PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected) {
  TreeListItem* record = RecordAt(request.item);
  if (!record) {
    ReportMissingRecord("CListBox Error in Draw entire");
    return;
  }
  const QRect& r = request.rect;
  const QString text = QString::fromStdString(GetText(request.item));
  const int text_width = painter.fontMetrics().horizontalAdvance(text);
  // Centred in the row, measured from the list's left edge: a name wider than the list starts
  // left of it and is cut on both sides.
  const int x = (r.width() - text_width) / 2;
  painter.setPen(TextColour(selected));
  // The name starts 33 pixels down, 3 below the 30-pixel icon, which leaves it 17 pixels of the
  // 50-pixel row.
  painter.drawText(QRect(x, r.top() + 33, text_width, painter.fontMetrics().height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
  if (record->image >= 0)
    DrawBitmap(painter, BitmapIndex(record->image, selected, record->expanded), QPoint(r.left() + 34, r.top()), 30);
}

// ---- CEventListBox ----

void CEventListBox::PaintItem(QPainter& painter, const DrawItemRequest& request, bool selected) {
  const QRect& r = request.rect;
  painter.setPen(TextColour(selected));
  painter.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, QString::fromStdString(GetText(request.item)));
  // A row without a record has no value to show: its name alone.
  if (!request.data) return;
  const std::array<int, 4> columns = MarkColumns(r.width());
  for (int k = 0; k < 4; ++k) {
    // A value of 5 has bits 1 and 4, so the first and third columns get the set mark and the other
    // two the clear mark.
    const bool set = (request.data->value & (1 << k)) != 0;
    DrawBitmap(painter, BitmapIndex(set ? set_base_ : clear_base_, selected, false),
               QPoint(r.left() + columns[static_cast<std::size_t>(k)], r.top()), 20);
  }
}

}  // namespace zrvcfg
