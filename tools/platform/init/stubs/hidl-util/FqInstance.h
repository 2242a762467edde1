// A HIDL instance name, FQNAME/INSTANCE.
#pragma once
#include <string>

#include "FQName.h"

namespace android {

// FqInstance accepts and keeps only the name before the last slash; the instance part must be
// non-empty.
struct FqInstance {
  bool setTo(const std::string &text) {
    const auto slash = text.rfind('/');
    // With no slash, or nothing after the last one, the text is rejected.
    if (slash == std::string::npos || slash + 1 == text.size()) return false;
    return name.setTo(text.substr(0, slash));
  }
  const FQName &getFqName() const { return name; }
  FQName name;
};

}  // namespace android
