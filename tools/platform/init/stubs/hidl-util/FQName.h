// A HIDL interface name, PACKAGE@MAJOR.MINOR[::NAME], checked for its form
// only: enough for init's parser to accept or reject an "interface" line.
#pragma once
#include <regex>
#include <string>

namespace android {

struct FQName {
  bool setTo(const std::string &text) {
    static const std::regex form(R"([A-Za-z_]\w*(\.\w+)*@\d+\.\d+(::[A-Za-z_]\w*(\.\w+)*)?)");
    if (!std::regex_match(text, form)) return false;
    value = text;
    return true;
  }
  static bool parse(const std::string &text, FQName *into) { return into->setTo(text); }
  const std::string &string() const { return value; }
  bool isFullyQualified() const { return value.find("::") != std::string::npos; }
  // PACKAGE@VERSION::TYPE:VALUE names a value, not an interface.
  bool isValidValueName() const {
    const auto type = value.find("::");
    return type != std::string::npos && value.find(':', type + 2) != std::string::npos;
  }
  bool operator<(const FQName &other) const { return value < other.value; }
  bool operator==(const FQName &other) const { return value == other.value; }
  std::string value;
};

}  // namespace android
