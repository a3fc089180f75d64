#pragma once
// The class registry: the component classes that can be found and created
// by name, process-wide. Form streams name classes by their class name, so
// a class must be registered before a stream that names it can be read.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/rtl/component.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/published.h"

namespace platform::rtl {

TARVEL_DECLARE_EXCEPTION(EFilerError, Exception);
TARVEL_DECLARE_EXCEPTION(EClassNotFound, EFilerError);

// Registers the class under its class name (ASCII case-insensitive).
// Registering the same class again does nothing; another class of the same
// name raises EFilerError and leaves the registry unchanged. The class is
// remembered with the module (library or program) that holds its
// description, and leaves the registry when that module is unloaded.
void RegisterClass(const TClassInfo& info);
void UnRegisterClass(const TClassInfo& info);
// Removes every class whose description lives in the module loaded at
// `module_base`.
void UnRegisterModuleClasses(const void* module_base);

// The registered class of that name, or null.
const TClassInfo* GetClass(std::string_view class_name);
// The registered class of that name; EClassNotFound names it otherwise.
const TClassInfo& FindClass(std::string_view class_name);
// The registered classes in the order they were registered.
std::vector<const TClassInfo*> RegisteredClasses();

// A new instance of the class, through its virtual constructor, with
// `owner` as its Owner(). EClassNotFound when the class cannot be created
// by name.
std::unique_ptr<TComponent> CreateComponent(const TClassInfo& info, TComponent* owner = nullptr);

}  // namespace platform::rtl
