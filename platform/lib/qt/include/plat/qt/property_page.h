// Property pages and the sheet that shows them. A page is a widget whose content is made when
// it is first shown (not when it is constructed); the sheet passes its Cancel to every page that
// was shown and lets each one wind down before the widgets go. Pages stay owned by whoever made
// them: the sheet never deletes a page.
#pragma once
#include <QDialog>
#include <QString>
#include <QWidget>
#include <vector>

class QTabWidget;

namespace plat::qt {

class CPropertyPage : public QWidget {
 public:
  explicit CPropertyPage(QString caption);
  ~CPropertyPage() override;

  // The tab text.
  const QString& caption() const { return caption_; }
  // Makes the page's widgets and runs its initialisation, once.
  void create();
  bool created() const { return created_; }

  // The sheet's Cancel.
  virtual void OnCancel() {}
  // The window is about to go; the widgets are still there, so modal boxes and long calls work.
  virtual void OnDestroy() {}

 protected:
  // Makes the widgets (the dialog template) and initialises them.
  virtual void OnInitDialog() = 0;

 private:
  // Installs the Qt back-end for the module that made the page. Virtual, so that it runs in that
  // module's own copy of the layer (a plug-in's), whoever calls create().
  virtual void InstallBackend();

  QString caption_;
  bool created_ = false;
};

class PropertySheet : public QDialog {
 public:
  explicit PropertySheet(const QString& title, QWidget* parent = nullptr);
  ~PropertySheet() override;

  void addPage(CPropertyPage* page);
  std::vector<CPropertyPage*> pages() const { return pages_; }
  QTabWidget* tabs() const { return tabs_; }

  // Shows the sheet with its first page made. Returns at once; the sheet ends by OK or Cancel.
  void open() override;
  // OK applies nothing; Cancel goes to every made page. Either way every made page then winds
  // down and the pages leave the sheet, so that deleting the sheet leaves them alive.
  void done(int result) override;

 private:
  void make_current();

  QTabWidget* tabs_;
  std::vector<CPropertyPage*> pages_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace plat::qt
