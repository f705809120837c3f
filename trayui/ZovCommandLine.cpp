/*
 * Turns command-line words into the request flags that the start-up code reads. Flags are only
 * ever set, so several switches add up and their order does not matter.
 */
#include "ZovCommandLine.h"

#include <strings.h>

void ZovCommandLine::ParseParam(const std::string& text, bool isFlag, bool) {
  if (!isFlag) return;
  const char* word = text.c_str();
  // The whole word must match: "/EXIT" counts, while "--exit" arrives here as "-exit" and is
  // ignored.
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

void ZovCommandLine::ParseArguments(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool isFlag = !argument.empty() && (argument[0] == '/' || argument[0] == '-');
    ParseParam(isFlag ? argument.substr(1) : argument, isFlag, i + 1 == arguments.size());
  }
}

int ZovProcessExitStatus(std::int32_t exitCode) {
  // The unsigned cast gives negative codes a defined bit pattern before masking: 1602 is 0x642 and
  // keeps 0x42.
  return static_cast<int>(static_cast<std::uint32_t>(exitCode) & 0xFF);
}
