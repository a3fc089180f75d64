/*
 * Builds the runtime type record of the package's dataset class once, on first use, linking it to
 * that of TClientDataSet and supplying the function that creates instances.
 */
#include "packages/dpkCdsZarn/ClientDataSetZARN.h"

namespace dpkCdsZarn {

const platform::rtl::TClassInfo& TClientDataSetZARN::StaticClassInfo() {
  static const platform::rtl::TClassInfo info{
      "TClientDataSetZARN", "ClientDataSetZARN", &platform::db::TClientDataSet::StaticClassInfo(), {},
      [](platform::rtl::TComponent* owner) -> std::unique_ptr<platform::rtl::TComponent> {
        return std::make_unique<TClientDataSetZARN>(owner);
      }};
  return info;
}

}  // namespace dpkCdsZarn
