/*
 * Maintains two separate relations between components: the list of children that named their owner
 * at construction, and the children whose memory a component holds after Adopt. The constructor
 * and destructor keep the list in step on both sides, so neither side is left pointing at a
 * destroyed partner.
 */
#include "platform/rtl/component.h"

#include <algorithm>

#include "platform/rtl/ascii.h"

namespace platform::rtl {

bool IsValidComponentName(std::string_view name) {
  if (name.empty()) return true;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

const TClassInfo& TComponent::StaticClassInfo() {
  // Function-local, so the description is complete whenever it is first asked
  // for, also from another unit's static initialisation.
  static const TPropInfo kComponentProperties[] = {
      {"Name", &kStringType,
       [](const TComponent& c) -> TPropertyValue { return c.Name(); },
       [](TComponent& c, const TPropertyValue& v) { c.SetName(std::get<std::string>(v)); },
       /*stored=*/false, std::nullopt},
      {"Tag", &kIntegerType,
       [](const TComponent& c) -> TPropertyValue { return c.Tag(); },
       [](TComponent& c, const TPropertyValue& v) { c.SetTag(std::get<std::int64_t>(v)); },
       /*stored=*/true, TPropertyValue{std::int64_t{0}}},
  };
  static const TClassInfo info{"TComponent", "Classes", nullptr, kComponentProperties, nullptr};
  return info;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

// Adopted children go first, and each takes itself out of its owner's list as it dies. Children
// still listed after that are held elsewhere; clearing their owner pointer keeps their destructors
// from calling into this object.
TComponent::~TComponent() {
  while (!owned_.empty()) owned_.pop_back();
  for (TComponent* child : components_) child->owner_ = nullptr;
  if (owner_) owner_->Remove(this);
}

void TComponent::SetName(std::string_view name) {
  if (!IsValidComponentName(name))
    throw EComponentError("\"" + std::string(name) + "\" is not a valid component name");
  name_ = name;
}

// Searches direct children only. Names are not checked for uniqueness, so the first match in
// construction order wins.
TComponent* TComponent::FindComponent(std::string_view name) const {
  // An empty name would otherwise match the first unnamed child.
  if (name.empty()) return nullptr;
  for (TComponent* child : components_)
    if (ascii_iequals(child->Name(), name)) return child;
  return nullptr;
}

// Takes over the memory only: a child constructed without this owner stays out of Components() and
// FindComponent.
TComponent* TComponent::Adopt(std::unique_ptr<TComponent> child) {
  owned_.push_back(std::move(child));
  return owned_.back().get();
}

void TComponent::Remove(TComponent* child) noexcept {
  std::erase(components_, child);
}

}  // namespace platform::rtl
