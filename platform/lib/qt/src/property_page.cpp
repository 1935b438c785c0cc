/*
 * Builds property pages when they are first displayed and winds them down when their sheet ends.
 * Opening the sheet and changing tabs both go through make_current, while OK, Cancel and the
 * destructor all end in done.
 */
#include "plat/qt/property_page.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "plat/qt/backend.h"

namespace plat::qt {

CPropertyPage::CPropertyPage(QString caption) : caption_(std::move(caption)) {}

CPropertyPage::~CPropertyPage() = default;

void CPropertyPage::create() {
  if (created_) return;
  // Set before the virtual calls, so a nested create() during initialisation does not build the
  // page twice.
  created_ = true;
  InstallBackend();
  OnInitDialog();
}

void CPropertyPage::InstallBackend() { install(); }

PropertySheet::PropertySheet(const QString& title, QWidget* parent) : QDialog(parent), tabs_(new QTabWidget) {
  setWindowTitle(title);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int) { make_current(); });
}

PropertySheet::~PropertySheet() {
  // A sheet deleted without an answer counts as cancelled, and its pages are detached before Qt
  // deletes the sheet's children.
  if (!closed_) done(QDialog::Rejected);
}

void PropertySheet::addPage(CPropertyPage* page) {
  pages_.push_back(page);
  tabs_->addTab(page, page->caption());
}

void PropertySheet::open() {
  opened_ = true;
  make_current();
  show();
}

void PropertySheet::make_current() {
  // Adding the first tab already signals a tab change; this check keeps pages unmade until open().
  if (!opened_ || closed_) return;
  if (auto* page = static_cast<CPropertyPage*>(tabs_->currentWidget())) page->create();
}

void PropertySheet::done(int result) {
  if (closed_) return;
  // Set first, so a nested done() returns at once and the tab changes caused by removal below make
  // no pages.
  closed_ = true;
  if (result == QDialog::Rejected)
    for (auto* page : pages_)
      if (page->created()) page->OnCancel();
  for (auto* page : pages_)
    if (page->created()) page->OnDestroy();
  for (auto* page : pages_) {
    tabs_->removeTab(tabs_->indexOf(page));
    page->hide();
    // Removing a tab does not delete or release the page; clearing the parent does the release.
    page->setParent(nullptr);
  }
  QDialog::done(result);
}

}  // namespace plat::qt
