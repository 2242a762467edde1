// No HIDL interfaces are known to the checker: the project declares none.
#pragma once
#include <string>
#include <vector>

struct HidlInterfaceMetadata {
  std::string name;
  std::vector<std::string> inherited;
  static std::vector<HidlInterfaceMetadata> all() { return {}; }
};
