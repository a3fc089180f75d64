/*
 * Keeps the process-wide list of palette pages and the classes on them, guarded by one mutex.
 * RegisterComponents validates the whole batch, passes it to the class registry and only then
 * edits the pages. Each entry remembers the module its class description lies in, so that
 * UnRegisterModuleComponents can drop a library's entries by load address.
 */
#include "platform/rtl/palette.h"

#include <algorithm>
#include <mutex>

#include "platform/rtl/ascii.h"
#include "platform/rtl/class_registry.h"
#include "platform/rtl/component.h"
#include "platform/rtl/module_list.h"

namespace platform::rtl {

namespace {

struct PaletteEntry {
  const TClassInfo* info;
  const void* module_base;
};

struct PageEntries {
  std::string name;
  std::vector<PaletteEntry> entries;
};

struct PaletteState {
  std::mutex mutex;
  std::vector<PageEntries> pages;
};

PaletteState& palette_state() {
  static PaletteState* state = new PaletteState;  // see module_list.cpp
  return *state;
}

}  // namespace

void RegisterComponents(std::string_view page, std::span<const TClassInfo* const> classes) {
  if (page.empty()) throw EComponentError("A palette page needs a name");
  // A separate pass, so that one bad class rejects the batch before the loop below registers its
  // first class.
  for (const TClassInfo* info : classes) {
    if (!info || !info->create)
      throw EComponentError("Class " + std::string(info ? info->class_name : "(null)") +
                            " cannot be put on the palette: it cannot be created by name");
  }
  // Done before the palette lock is taken. A name clash raises here and leaves the pages
  // untouched, though classes earlier in the batch have already been passed to the registry.
  for (const TClassInfo* info : classes) RegisterClass(*info);

  PaletteState& state = palette_state();
  std::scoped_lock lock(state.mutex);
  auto it = std::find_if(state.pages.begin(), state.pages.end(),
                         [&](const PageEntries& p) { return ascii_iequals(p.name, page); });
  if (it == state.pages.end()) {
    state.pages.push_back({std::string(page), {}});
    // push_back may reallocate and invalidate iterators, so the position is taken afresh.
    it = state.pages.end() - 1;
  }
  for (const TClassInfo* info : classes) {
    // Identity is the address of the description, not the class name.
    auto listed = std::any_of(it->entries.begin(), it->entries.end(),
                              [&](const PaletteEntry& e) { return e.info == info; });
    if (!listed) it->entries.push_back({info, ModuleOf(info).base});
  }
}

void RegisterComponents(std::string_view page, std::initializer_list<const TClassInfo*> classes) {
  RegisterComponents(page, std::span<const TClassInfo* const>(classes.begin(), classes.size()));
}

// Returns a copy made under the lock, but the class pointers in it still refer to descriptions
// inside their modules.
std::vector<TPalettePage> Palette() {
  PaletteState& state = palette_state();
  std::scoped_lock lock(state.mutex);
  std::vector<TPalettePage> out;
  for (const PageEntries& p : state.pages) {
    if (p.entries.empty()) continue;
    TPalettePage page{p.name, {}};
    for (const PaletteEntry& e : p.entries) page.classes.push_back(e.info);
    out.push_back(std::move(page));
  }
  return out;
}

void UnRegisterModuleComponents(const void* module_base) {
  // A null base marks entries whose description was found in no module; without this test they
  // would all be removed.
  if (!module_base) return;
  PaletteState& state = palette_state();
  std::scoped_lock lock(state.mutex);
  for (PageEntries& p : state.pages)
    std::erase_if(p.entries, [&](const PaletteEntry& e) { return e.module_base == module_base; });
}

}  // namespace platform::rtl
