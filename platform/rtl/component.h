#pragma once
// TComponent: the root of every class that can be created by name, named,
// owned and streamed with a form.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/rtl/published.h"

namespace platform::rtl {

TARVEL_DECLARE_EXCEPTION(EComponentError, Exception);
TARVEL_DECLARE_EXCEPTION(EPropertyError, Exception);

// A component's Name is empty or an identifier (a letter or underscore,
// then letters, digits and underscores); it is part of file names, so it can
// never carry a path.
bool IsValidComponentName(std::string_view name);

class TComponent {
 public:
  // The owner lists the component among its Components() until either of
  // them is destroyed. Ownership of the memory is C++'s: whoever holds the
  // std::unique_ptr, or the owner after Adopt().
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  static const TClassInfo& StaticClassInfo();
  virtual const TClassInfo& ClassInfo() const { return StaticClassInfo(); }
  std::string_view ClassName() const { return ClassInfo().class_name; }

  const std::string& Name() const noexcept { return name_; }
  // Raises EComponentError for a name that is not empty and not an
  // identifier; the name is left unchanged then.
  void SetName(std::string_view name);
  std::int64_t Tag() const noexcept { return tag_; }
  void SetTag(std::int64_t tag) noexcept { tag_ = tag; }

  TComponent* Owner() const noexcept { return owner_; }
  const std::vector<TComponent*>& Components() const noexcept { return components_; }
  // The component of that name among Components() (ASCII case-insensitive), or null.
  TComponent* FindComponent(std::string_view name) const;
  // Makes this component own `child` (released with this component, the
  // last adopted first) and returns it.
  TComponent* Adopt(std::unique_ptr<TComponent> child);

 private:
  void Remove(TComponent* child) noexcept;

  TComponent* owner_;
  std::string name_;
  std::int64_t tag_ = 0;
  std::vector<TComponent*> components_;
  std::vector<std::unique_ptr<TComponent>> owned_;
};

}  // namespace platform::rtl
