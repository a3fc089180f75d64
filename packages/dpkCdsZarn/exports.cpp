// The exports of package dpkCdsZarn: registration, load and unload entry
// points and the unit table; its information and version notes.
#include "packages/dpkCdsZarn/ClientDataSetZARN.h"
#include "packages/common/package_entry.h"
#include "platform/rtl/module_list.h"
#include "platform/rtl/package_loader.h"
#include "platform/rtl/palette.h"

namespace {

namespace rtl = platform::rtl;

constexpr std::string_view kRequired[] = {"dsnap70", "dbrtl70", "rtl70"};
constexpr rtl::TContainedUnitView kContains[] = {
    {"dpkCdsZarn", rtl::ufMainUnit | rtl::ufPackageUnit},
    {"ClientDataSetZARN", 0},
    {"SysInit", 0},
};
constexpr rtl::TPackageInfoView kPackageInfo{packages::kPackageFlags, rtl::TModuleKind::mkPackage,
                                             kRequired, kContains, "dpkCdsZarn"};

constexpr std::vector<std::uint8_t> package_info_note() { return rtl::EncodePackageInfoNote(kPackageInfo); }
constexpr std::vector<std::uint8_t> version_info_note() {
  return rtl::EncodeVersionInfoNote(packages::kVersionInfo);
}
TARVEL_PACKAGE_NOTE constexpr auto kPackageInfoNote = rtl::NoteArray<package_info_note>();
TARVEL_PACKAGE_NOTE constexpr auto kVersionInfoNote = rtl::NoteArray<version_info_note>();

// Unit ClientDataSetZARN does no work of its own when the package starts
// or stops. The units of the runtime libraries initialize themselves when
// their libraries are mapped, which the loader does before this one.
void ClientDataSetZARN_Initialization() {}
void ClientDataSetZARN_Finalization() {}

constexpr TPackageUnitEntry kUnits[] = {
    {"SysInit", nullptr, nullptr},
    {"ClientDataSetZARN", &ClientDataSetZARN_Initialization, &ClientDataSetZARN_Finalization},
};
constexpr TPackageUnitTable kUnitTable{static_cast<std::uint32_t>(std::size(kUnits)), kUnits};

std::uint32_t g_initialized_units = 0;

// Adds the module record when the library is mapped, removes it when unmapped.
const rtl::TModuleRegistration kModule{&kModule};

}  // namespace

extern "C" {

TARVEL_PACKAGE_EXPORT void Register() {
  rtl::RegisterComponents("Samples", {&dpkCdsZarn::TClientDataSetZARN::StaticClassInfo()});
}

TARVEL_PACKAGE_EXPORT void Initialize() { rtl::InitializePackageUnits(kUnitTable, g_initialized_units); }
TARVEL_PACKAGE_EXPORT void PackageLoad() __attribute__((alias("Initialize")));

TARVEL_PACKAGE_EXPORT void Finalize() { rtl::FinalizePackageUnits(kUnitTable, g_initialized_units); }
TARVEL_PACKAGE_EXPORT void PackageUnload() __attribute__((alias("Finalize")));

TARVEL_PACKAGE_EXPORT const TPackageUnitTable* GetPackageInfoTable() { return &kUnitTable; }

}  // extern "C"
