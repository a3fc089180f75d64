/*
 * Describes a small widget to the property system by hand, so that its values can be read and
 * written, and a widget created, without naming its C++ type. Each table row pairs a name and a
 * value type with a getter and a setter that reach the plain fields through a downcast. The class
 * record ties that table to the parent's record and to a factory, while a second record has no
 * factory.
 */
#pragma once
// A small component class with a published property of every kind, for the
// tests of the class registry and of form streams.
#include <memory>
#include <string>

#include "platform/rtl/component.h"
#include "platform/rtl/published.h"

namespace platform::rtl::testing {

// A name's position is its value: sdTop is 1 as a side and bit 1 in a set, because both types
// below share this array.
inline constexpr std::string_view kSideNames[] = {"sdLeft", "sdTop", "sdRight"};
inline const TTypeInfo kSideType{"TSide", TTypeKind::tkEnumeration, {}, kSideNames};
inline const TTypeInfo kSidesType{"TSides", TTypeKind::tkSet, "TSide", kSideNames};

class TWidget : public TComponent {
 public:
  using TComponent::TComponent;
  bool enabled = false;
  std::int64_t count = 3;  // default 3: stored only when it differs
  std::string caption;
  std::int64_t side = 0;
  TSetValue sides;

  static const TClassInfo& StaticClassInfo() {
    // Static because info below is built from this table and outlives the call. The std::get in
    // each setter throws std::bad_variant_access when the value holds another alternative.
    static const TPropInfo kProps[] = {
        {"Enabled", &kBooleanType, [](const TComponent& c) -> TPropertyValue { return self(c).enabled; },
         [](TComponent& c, const TPropertyValue& v) { self(c).enabled = std::get<bool>(v); }, true,
         std::nullopt},
        {"Count", &kIntegerType, [](const TComponent& c) -> TPropertyValue { return self(c).count; },
         [](TComponent& c, const TPropertyValue& v) { self(c).count = std::get<std::int64_t>(v); }, true,
         TPropertyValue{std::int64_t{3}}},
        {"Caption", &kStringType, [](const TComponent& c) -> TPropertyValue { return self(c).caption; },
         [](TComponent& c, const TPropertyValue& v) { self(c).caption = std::get<std::string>(v); }, true,
         std::nullopt},
        {"Side", &kSideType, [](const TComponent& c) -> TPropertyValue { return self(c).side; },
         [](TComponent& c, const TPropertyValue& v) { self(c).side = std::get<std::int64_t>(v); }, true,
         std::nullopt},
        {"Sides", &kSidesType, [](const TComponent& c) -> TPropertyValue { return self(c).sides; },
         [](TComponent& c, const TPropertyValue& v) { self(c).sides = std::get<TSetValue>(v); }, true,
         std::nullopt},
    };
    static const TClassInfo info{"TWidget", "Widgets", &TComponent::StaticClassInfo(), kProps,
                                 [](TComponent* owner) -> std::unique_ptr<TComponent> {
                                   return std::make_unique<TWidget>(owner);
                                 }};
    return info;
  }
  // Lets code that holds only a TComponent reference reach the widget's own record.
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

 private:
  // Unchecked downcast: the accessors above may only be given a component that really is a
  // TWidget.
  static TWidget& self(TComponent& c) { return static_cast<TWidget&>(c); }
  static const TWidget& self(const TComponent& c) { return static_cast<const TWidget&>(c); }
};

// A class that cannot be created by name.
inline const TClassInfo& AbstractInfo() {
  // The empty table adds no properties, and nullptr stands where TWidget has its factory.
  static const TClassInfo info{"TAbstractThing", "Widgets", &TComponent::StaticClassInfo(), {}, nullptr};
  return info;
}

}  // namespace platform::rtl::testing
