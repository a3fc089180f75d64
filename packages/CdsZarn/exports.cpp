// The exports of package CdsZarn: registration, load and unload entry
// points and the unit table; its information and version notes.
#include "component/ClientDataSetZARN.h"
#include "platform/rtl/package_info.h"

namespace {

constexpr std::string_view kPackageName = "CdsZarn";
constexpr std::string_view kRequired[] = {"vcl100", "vcldb100", "dsnap100", "dbrtl100", "rtl100"};
constexpr platform::rtl::TContainedUnitView kContains[] = {
    {"CdsZarn", platform::rtl::ufMainUnit | platform::rtl::ufPackageUnit},
    {"ClientDataSetZARN", 0},
    {"SysInit", 0},
};
using TPackageComponent = component::TClientDataSetZARN;

}  // namespace

#include "packages/common/package_exports.inc"
