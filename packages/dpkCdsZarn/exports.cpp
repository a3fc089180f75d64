// The exports of package dpkCdsZarn: registration, load and unload entry
// points and the unit table; its information and version notes.
#include "packages/dpkCdsZarn/ClientDataSetZARN.h"
#include "platform/rtl/package_info.h"

namespace {

constexpr std::string_view kPackageName = "dpkCdsZarn";
constexpr std::string_view kRequired[] = {"dsnap70", "dbrtl70", "rtl70"};
constexpr platform::rtl::TContainedUnitView kContains[] = {
    {"dpkCdsZarn", platform::rtl::ufMainUnit | platform::rtl::ufPackageUnit},
    {"ClientDataSetZARN", 0},
    {"SysInit", 0},
};
using TPackageComponent = dpkCdsZarn::TClientDataSetZARN;

}  // namespace

#include "packages/common/package_exports.inc"
