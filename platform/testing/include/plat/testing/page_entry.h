// The page plug-ins' entry contract, checked the same way for every plug-in: each call with a
// refused type gives ok 0 and NULL and leaves the slot as it was; each accepted one gives a new
// page, not made yet, with the plug-in's caption, in the plug-in's one slot, which then holds
// the newest page. Header only: whoever includes it links the console host (console_host).
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "page_plugins.h"

namespace plat::testkit {

struct EntryCase {
  int type;
  int ok;  // what the entry must say for the type
};

struct EntryTableResult {
  std::vector<std::unique_ptr<CPropertyPage>> made;  // the pages made, in order
  CPropertyPage** slot = nullptr;                    // the plug-in's slot (null if none was made)
};

inline EntryTableResult expect_entry_table(const console::PagePlugin& plugin, const char* machine,
                                           std::initializer_list<EntryCase> cases, const char* caption) {
  EntryTableResult result;
  CPropertyPage**& slot = result.slot;
  for (auto [type, ok] : cases) {
    CPropertyPage* before = slot ? *slot : nullptr;
    console::EntryResult r = console::make_page(plugin, machine, type);
    EXPECT_EQ(r.ok, ok) << type;
    if (!ok) {
      EXPECT_EQ(r.slot, nullptr) << type;
      if (slot) {
        EXPECT_EQ(*slot, before) << "a refused type leaves the slot alone";
      }
      continue;
    }
    if (r.page == nullptr) {
      ADD_FAILURE() << "no page for type " << type;
      continue;
    }
    if (slot) {
      EXPECT_EQ(r.slot, slot) << "one slot for every page";
    }
    slot = r.slot;
    EXPECT_EQ(r.page->caption(), caption);
    EXPECT_FALSE(r.page->created()) << "the page's widgets come with its first show";
    result.made.emplace_back(r.page);
  }
  if (slot && !result.made.empty()) {
    EXPECT_EQ(*slot, result.made.back().get()) << "the slot holds the newest page";
  }
  return result;
}

}  // namespace plat::testkit
