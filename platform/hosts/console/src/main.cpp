// The management console: for one server, the pages of every page plug-in that accepts the
// server's types, in a property sheet.
//
//   mgmt-console --server NAME [--type N]... [--plugins DIR] [--page CAPTION] [--screenshot FILE.png]
//
// Types default to 8 (K20); plug-ins come from the console's own directory unless DIR is given.
// --page shows the page with that tab caption first. With --screenshot the sheet is drawn once
// its first shown page has loaded, saved as PNG, and the console ends.
#include <QApplication>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "page_plugins.h"
#include "plat/qt/backend.h"
#include "plat/qt/property_page.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mgmt-console --server NAME [--type N]... [--plugins DIR] [--page CAPTION] "
               "[--screenshot FILE.png]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::string server, screenshot, first_page;
  std::filesystem::path plugins = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
  std::vector<int> types;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--server" && has_value) server = argv[++i];
    else if (arg == "--type" && has_value) types.push_back(std::atoi(argv[++i]));
    else if (arg == "--plugins" && has_value) plugins = argv[++i];
    else if (arg == "--screenshot" && has_value) screenshot = argv[++i];
    else if (arg == "--page" && has_value) first_page = argv[++i];
    else return usage();
  }
  if (server.empty()) return usage();
  if (types.empty()) types.push_back(PAGE_TYPE_K20);
  plat::qt::install();

  auto loaded = console::load_page_plugins(plugins);
  std::vector<std::unique_ptr<CPropertyPage>> pages;
  for (CPropertyPage* page : console::make_pages(loaded, server, types)) pages.emplace_back(page);
  if (pages.empty()) {
    std::string text = "No page plug-in in " + plugins.string() + " has a page for " + server;
    plat::MessageBox(nullptr, text.c_str(), "Management Console", plat::MB_OK | plat::MB_ICONSTOP);
    return 1;
  }

  int code = 0;
  {
    plat::qt::PropertySheet sheet(QString::fromStdString(server));
    for (auto& page : pages) {
      sheet.addPage(page.get());
      if (page->caption().toStdString() == first_page) sheet.tabs()->setCurrentWidget(page.get());
    }
    QObject::connect(&sheet, &QDialog::finished, &app, &QCoreApplication::quit);
    sheet.resize(760, 520);
    sheet.open();
    if (!screenshot.empty()) {
      QTimer::singleShot(0, &sheet, [&] {
        if (!sheet.grab().save(QString::fromStdString(screenshot), "PNG")) {
          std::fprintf(stderr, "cannot write %s\n", screenshot.c_str());
          code = 1;
        }
        sheet.accept();
      });
    }
    int loop = app.exec();
    if (code == 0) code = loop;
  }
  // The sheet is gone; now its pages. The plug-ins stay loaded until the process ends.
  pages.clear();
  return code;
}
