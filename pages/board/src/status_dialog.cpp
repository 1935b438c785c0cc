// The status dialog's window (dialog 433) over its logic.
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "board_dialogs.h"
#include "plat/qt/widget_controls.h"
#include "plat/ui.h"
#include "status_kpx.h"

namespace cfgkpx {
namespace {

// Draws a line's tab-separated parts at tab stops repeating every `stop` pixels, as a list box
// with one tab stop does.
class TabStopDelegate : public QStyledItemDelegate {
 public:
  // paint() divides by the stop, so a value of 0 or less, as rounding could give for a tiny font,
  // becomes 1.
  TabStopDelegate(int stop, QObject* parent) : QStyledItemDelegate(parent), stop_(stop > 0 ? stop : 1) {}

  // Works in two passes: the style draws the row without its text, giving background and
  // selection, then the parts are drawn over it one by one.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    // The text was copied above; left in place, the style would draw it as well, tab included,
    // under the parts.
    item.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
    painter->save();
    painter->setPen(item.palette.color(item.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    QFontMetrics metrics(item.font);
    int x = option.rect.left() + 2;
    for (const QString& part : text.split('\t')) {
      painter->drawText(QRect(x, option.rect.top(), option.rect.right() - x, option.rect.height()),
                        Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, part);
      int end = x + metrics.horizontalAdvance(part) - option.rect.left();
      // Moves to the first stop strictly beyond the part's end, measured from the row's left edge.
      // With a stop of 236, a part ending at 100 puts the next at 236, and one ending exactly at
      // 236 puts it at 472, so parts never touch.
      x = option.rect.left() + (end / stop_ + 1) * stop_;
    }
    painter->restore();
  }

 private:
  int stop_;
};

}  // namespace

void RunStatusDialog(QWidget* parent, const BoardSession& session) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Brantel Module Status");
  plat::qt::WidgetControls controls(&dialog, [](UINT_PTR) {});
  auto* list = new QListWidget;
  list->setObjectName(QString::number(status_id::kList));
  list->setSortingEnabled(false);
  // Dialog template units across are a quarter of the font's average character width.
  int stop = kStatusTabStop * QFontMetrics(list->font()).averageCharWidth() / 4;
  // A view does not own its delegate; the list is given as parent so that it deletes it.
  list->setItemDelegate(new TabStopDelegate(stop, list));
  controls.bind(status_id::kList, list);

  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  ok->setObjectName(QString::number(plat::IDOK));
  auto* refresh = new QPushButton("&Refresh");
  refresh->setObjectName(QString::number(status_id::kRefresh));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(refresh);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(list, 1);
  layout->addLayout(buttons);
  // Three stops across: an average character width of 7 gives a stop of 135 * 7 / 4 = 236 and a
  // width of 708, the values starting a third of the way in.
  dialog.resize(stop * 3, 420);

  StatusKPX logic(controls, session);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  // Capturing by reference holds because exec() below returns before these locals go. A failed
  // refresh has shown its message already, so the dialog just closes.
  QObject::connect(refresh, &QPushButton::clicked, &dialog, [&] {
    if (!logic.OnRefresh()) dialog.done(0);
  });
  // The first load runs before the window is shown; on failure the user sees only the message,
  // never an empty dialog.
  if (!logic.OnInitDialog()) return;
  dialog.exec();
}

}  // namespace cfgkpx
