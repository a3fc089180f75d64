/*
 * Checks how property values turn into text and back, and how components treat names, lookup and
 * ownership. The property tests convert a bit set to its bracketed list and back, then read and
 * write properties by name on a plain component. The component tests cover which names are
 * accepted and what becomes of children when their owner is destroyed.
 */
#include "platform/rtl/published.h"

#include <gtest/gtest.h>

#include "platform/rtl/component.h"

namespace platform::rtl {
namespace {

constexpr std::string_view kColours[] = {"clRed", "clGreen", "clBlue"};
const TTypeInfo kColourSet{"TColours", TTypeKind::tkSet, "TColour", kColours};

TEST(PublishedProperties, SetsReadAndWriteAsMemberLists) {
  struct Case {
    std::uint32_t bits;
    std::string_view text;
  };
  // Bit i stands for the i-th name, so 5 = 1 + 4 gives clRed and clBlue without clGreen.
  for (auto [bits, text] : {Case{0, "[]"}, Case{1, "[clRed]"}, Case{5, "[clRed, clBlue]"}, Case{7, "[clRed, clGreen, clBlue]"}}) {
    EXPECT_EQ(SetToString(kColourSet, {bits}), text);
    EXPECT_EQ(StringToSet(kColourSet, text).bits, bits) << text;
  }
  EXPECT_EQ(StringToSet(kColourSet, " [ clblue ,clRed ] ").bits, 5u);
  // No brackets, an unknown member, an empty member after a comma and an unclosed list must each
  // throw.
  for (std::string_view bad : {"clRed", "[clPink]", "[clRed,]", "["})
    EXPECT_THROW(StringToSet(kColourSet, bad), EPropertyError) << bad;
}

TEST(PublishedProperties, ComponentPublishesNameAsHeaderAndTagWhenNotZero) {
  TComponent c;
  auto props = GetPropList(c.ClassInfo());
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0]->name, "Name");
  EXPECT_EQ(props[1]->name, "Tag");
  EXPECT_FALSE(IsStoredProp(c, *props[0]));
  EXPECT_FALSE(IsStoredProp(c, *props[1]));
  // Lower-case "tag" must still find Tag, and the nonzero value makes it stored.
  SetPropValue(c, "tag", std::int64_t{3});
  EXPECT_TRUE(IsStoredProp(c, *props[1]));
  SetPropValue(c, "Name", std::string("Form1"));
  EXPECT_EQ(c.Name(), "Form1");
  EXPECT_THROW(SetPropValue(c, "Tag", std::string("3")), EPropertyError);
  EXPECT_THROW(GetPropValue(c, "Colour"), EPropertyError);
}

TEST(Component, NamesAreEmptyOrIdentifiers) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {{"", true}, {"ClientDataSetZARN1", true}, {"_x9", true}, {"a", true},
                        {"9a", false}, {"a b", false}, {"../etc/x", false}, {"a/b", false},
                        {"a.b", false}, {"Ç", false}, {"a\nb", false}};
  for (auto [name, valid] : cases) {
    TComponent c;
    // Starting from a known name shows that a rejected SetName leaves the old one in place.
    c.SetName("Before");
    if (valid) {
      c.SetName(name);
      EXPECT_EQ(c.Name(), name);
    } else {
      EXPECT_THROW(c.SetName(name), EComponentError) << name;
      EXPECT_EQ(c.Name(), "Before");
    }
  }
}

TEST(Component, OwnerListsAndAdoptedChildrenGoWithIt) {
  auto owner = std::make_unique<TComponent>();
  auto loose = std::make_unique<TComponent>(owner.get());
  loose->SetName("Loose");
  TComponent* adopted = owner->Adopt(std::make_unique<TComponent>(owner.get()));
  adopted->SetName("Adopted");
  EXPECT_EQ(owner->Components().size(), 2u);
  EXPECT_EQ(owner->FindComponent("adopted"), adopted);
  // This also frees the adopted child, so that pointer must not be used afterwards; loose is still
  // held by its own unique_ptr.
  owner.reset();
  EXPECT_EQ(loose->Owner(), nullptr);  // outlives its owner, detached
}

}  // namespace
}  // namespace platform::rtl
