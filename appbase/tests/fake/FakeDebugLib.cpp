// A stand-in debug-settings library for the tests: its settings are the "name=value" lines of the
// file named by $QLN_TEST_DEBUG_SETTINGS, read on every call.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string>& Values() {
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

extern "C" {

#ifndef FAKE_DEBUGLIB_WITHOUT_INITIALIZE
__attribute__((visibility("default"))) int32_t Initialize() { return 0; }
#endif

__attribute__((visibility("default"))) int32_t GetSetting(const char* name, const char** value) {
  const char* file = std::getenv("QLN_TEST_DEBUG_SETTINGS");
  if (!file) return 0;
  std::ifstream in(file);
  std::string line;
  Values().clear();
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) Values()[line.substr(0, equals)] = line.substr(equals + 1);
  }
  auto found = Values().find(name);
  if (found == Values().end()) return 0;
  *value = found->second.c_str();
  return 1;
}
}
