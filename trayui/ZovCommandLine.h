#pragma once

#include <string>
#include <vector>

// The switches of QLN's command line. A switch starts with '/' or '-' and is compared ignoring
// case; other parameters and unknown switches are ignored; flags accumulate.
struct ZovCommandLine {
  bool startupRequest = false;  // "reconstructDatabase", "showSettings"
  bool showSettings = false;    // "showSettings"
  bool exitRequest = false;     // "exit", "exitall"
  bool exitAll = false;         // "exitall"
  bool exitWithQuestion = false;  // "exit"
  bool forceRebuild = false;    // "forceReconstructDatabase"
  bool checkDeviceConnection = false;  // "checkDeviceConnection"

  void ParseParam(const std::string& text, bool isFlag);
  // The arguments after the program name.
  static ZovCommandLine Parse(const std::vector<std::string>& arguments);
};
