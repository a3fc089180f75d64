#pragma once
// Unit ClientDataSetZARN as package dpkCdsZarn carries it: a client dataset
// under the name TClientDataSetZARN that adds nothing, so it refuses no
// operation, keeps no audit trail and never applies its changes by itself.
#include "platform/db/client_data_set.h"

namespace dpkCdsZarn {

class __attribute__((visibility("default"))) TClientDataSetZARN : public platform::db::TClientDataSet {
 public:
  using TClientDataSet::TClientDataSet;

  // No published property beyond those of TClientDataSet.
  static const platform::rtl::TClassInfo& StaticClassInfo();
  const platform::rtl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

}  // namespace dpkCdsZarn
