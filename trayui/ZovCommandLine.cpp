#include "ZovCommandLine.h"

#include <strings.h>

void ZovCommandLine::ParseParam(const std::string& text, bool isFlag) {
  if (!isFlag) return;
  const char* word = text.c_str();
  if (strcasecmp(word, "exit") == 0) {
    exitRequest = true;
    exitWithQuestion = true;
  } else if (strcasecmp(word, "exitall") == 0) {
    exitRequest = true;
    exitAll = true;
  } else if (strcasecmp(word, "reconstructDatabase") == 0) {
    startupRequest = true;
  } else if (strcasecmp(word, "showSettings") == 0) {
    startupRequest = true;
    showSettings = true;
  } else if (strcasecmp(word, "forceReconstructDatabase") == 0) {
    forceRebuild = true;
  } else if (strcasecmp(word, "checkDeviceConnection") == 0) {
    checkDeviceConnection = true;
  }
}

ZovCommandLine ZovCommandLine::Parse(const std::vector<std::string>& arguments) {
  ZovCommandLine line;
  for (const std::string& argument : arguments) {
    const bool isFlag = !argument.empty() && (argument[0] == '/' || argument[0] == '-');
    line.ParseParam(isFlag ? argument.substr(1) : argument, isFlag);
  }
  return line;
}
