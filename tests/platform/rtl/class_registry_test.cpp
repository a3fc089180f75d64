/*
 * Exercises the lookup of classes by name, the palette pages and the list of loaded modules. These
 * are process-wide, so the tests share a fixture that takes out again what they put in.
 * RegisterComponents feeds both the palette and the registry, and UnregisterModule clears both of
 * the classes that belong to one module.
 */
#include "platform/rtl/class_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rtl/module_list.h"
#include "platform/rtl/palette.h"
#include "tests/platform/rtl/test_widget.h"

namespace platform::rtl {
namespace {

using testing::AbstractInfo;
using testing::TWidget;

// Another class that calls itself TWidget.
const TClassInfo& ImpostorInfo() {
  // The name differs from TWidget only in case, which is enough to clash. Being static, the info
  // keeps one address for the whole run, so TearDown passes the same object that the test tried to
  // register.
  static const TClassInfo info{"TWIDGET", "Other", &TComponent::StaticClassInfo(), {},
                               [](TComponent* owner) -> std::unique_ptr<TComponent> {
                                 return std::make_unique<TComponent>(owner);
                               }};
  return info;
}

// Flattens the palette to one line a page, such as "Samples: TWidget", so that a single comparison
// covers page order, spelling and duplicates.
std::vector<std::string> palette_lines() {
  std::vector<std::string> lines;
  for (const TPalettePage& page : Palette()) {
    std::string line = page.name + ":";
    for (const TClassInfo* c : page.classes) line += " " + std::string(c->class_name);
    lines.push_back(line);
  }
  return lines;
}

class ClassRegistry : public ::testing::Test {
 protected:
  // Runs after each test, whatever that test registered, so removing a class or module that is not
  // there must do no harm.
  void TearDown() override {
    UnRegisterModuleComponents(ModuleOf(&TWidget::StaticClassInfo()).base);
    UnRegisterClass(TWidget::StaticClassInfo());
    UnRegisterClass(ImpostorInfo());
  }
};

TEST_F(ClassRegistry, FindsAndCreatesClassesByNameWithoutRegardToCase) {
  // GetClass answers null for an unknown name, while FindClass further down throws.
  EXPECT_EQ(GetClass("TWidget"), nullptr);
  RegisterClass(TWidget::StaticClassInfo());
  RegisterClass(TWidget::StaticClassInfo());  // again: no effect
  EXPECT_EQ(&FindClass("twidget"), &TWidget::StaticClassInfo());
  const std::vector<const TClassInfo*> classes = RegisteredClasses();
  EXPECT_EQ(std::count(classes.begin(), classes.end(), &TWidget::StaticClassInfo()), 1);

  TComponent owner;
  // The component is listed by its owner but held by w. As w is declared after owner it is
  // destroyed first, while the owner still exists.
  std::unique_ptr<TComponent> w = CreateComponent(FindClass("TWidget"), &owner);
  EXPECT_NE(dynamic_cast<TWidget*>(w.get()), nullptr);
  EXPECT_EQ(w->Owner(), &owner);
  EXPECT_EQ(owner.Components().size(), 1u);

  try {
    FindClass("TGadget");
    FAIL() << "unknown class found";
  } catch (const EClassNotFound& e) {
    EXPECT_STREQ(e.what(), "Class TGadget not found");
  }
  // A class that cannot be instantiated raises the same exception type as an unknown one.
  EXPECT_THROW(CreateComponent(AbstractInfo()), EClassNotFound);
}

TEST_F(ClassRegistry, RefusesASecondClassOfTheSameName) {
  RegisterClass(TWidget::StaticClassInfo());
  try {
    RegisterClass(ImpostorInfo());
    FAIL() << "name clash accepted";
  } catch (const EFilerError& e) {
    EXPECT_STREQ(e.what(), "A class named TWIDGET already exists");
  }
  // The refused registration leaves the first class in place. Once that one is removed the name is
  // free, which shows that the second class was not kept behind it.
  EXPECT_EQ(GetClass("TWidget"), &TWidget::StaticClassInfo());
  UnRegisterClass(TWidget::StaticClassInfo());
  EXPECT_EQ(GetClass("TWidget"), nullptr);
}

TEST_F(ClassRegistry, RegisterComponentsPutsClassesOnPagesAndRegistersThem) {
  // One class may sit on two pages. The third call matches "Samples" without regard to case, so it
  // adds neither a page nor a second entry, and the first spelling stays.
  RegisterComponents("Samples", {&TWidget::StaticClassInfo()});
  RegisterComponents("Data Access", {&TWidget::StaticClassInfo()});
  RegisterComponents("samples", {&TWidget::StaticClassInfo()});  // already there
  EXPECT_EQ(palette_lines(), (std::vector<std::string>{"Samples: TWidget", "Data Access: TWidget"}));
  EXPECT_EQ(GetClass("TWidget"), &TWidget::StaticClassInfo());

  EXPECT_THROW(RegisterComponents("", {&TWidget::StaticClassInfo()}), EComponentError);
  EXPECT_THROW(RegisterComponents("Samples", {&AbstractInfo()}), EComponentError);
  // The abstract class must be refused before it reaches the registry, not after.
  EXPECT_EQ(GetClass("TAbstractThing"), nullptr);
}

TEST_F(ClassRegistry, UnregisteringAModuleTakesItsClassesOffThePaletteAndRegistry) {
  const TLibModule self = ModuleOf(&TWidget::StaticClassInfo());
  ASSERT_NE(self.base, nullptr);
  EXPECT_FALSE(self.file_name.empty());
  EXPECT_EQ(ModuleOf(nullptr).base, nullptr);

  RegisterModule(self);
  RegisterModule(self);
  // Entries are matched by base address and counted, so a second RegisterModule that added a
  // duplicate would give 2.
  auto listed = [&] {
    auto modules = LoadedModules();
    return std::count_if(modules.begin(), modules.end(), [&](const TLibModule& m) { return m.base == self.base; });
  };
  EXPECT_EQ(listed(), 1);
  RegisterComponents("Samples", {&TWidget::StaticClassInfo()});

  UnregisterModule(self.base);
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(GetClass("TWidget"), nullptr);
  EXPECT_TRUE(palette_lines().empty());
}

}  // namespace
}  // namespace platform::rtl
