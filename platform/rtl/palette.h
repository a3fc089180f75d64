#pragma once
// The component palette: the pages of the development environment and the
// component classes that packages put on them with RegisterComponents.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/published.h"

namespace platform::rtl {

struct TPalettePage {
  std::string name;
  std::vector<const TClassInfo*> classes;  // in the order registered
};

// Puts the classes on the named page (created at the end of the palette
// when it is new; page names compare without regard to ASCII case) and
// registers each of them with the class registry. A class already on the
// page stays where it is. An empty page name, or a class that cannot be
// created by name, raises EComponentError before anything is registered;
// a name clash in the class registry raises its EFilerError.
void RegisterComponents(std::string_view page, std::span<const TClassInfo* const> classes);
void RegisterComponents(std::string_view page, std::initializer_list<const TClassInfo*> classes);

// The palette as it stands: pages in the order they were created, empty
// pages left out.
std::vector<TPalettePage> Palette();

// Takes the classes whose description lives in the module loaded at
// `module_base` off every page.
void UnRegisterModuleComponents(const void* module_base);

}  // namespace platform::rtl
