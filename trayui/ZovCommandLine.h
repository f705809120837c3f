#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The program's switches: "/" or "-" and a word, any letter case; anything else is ignored.
class ZovCommandLine {
 public:
  // One parameter as the class library hands it over: isFlag when it began with "/" or "-",
  // which is then gone from the text.
  void ParseParam(const std::string& text, bool isFlag, bool isLast);
  // Every argument after the program name.
  void ParseArguments(const std::vector<std::string>& arguments);

  bool startupRequest = false;
  bool showSettings = false;
  bool exitRequest = false;
  bool exitAll = false;
  bool exitWithQuestion = false;
  bool forceRebuild = false;
  bool checkDeviceConnection = false;

  // The start only sends a request to the running instance ("exit", "exitall",
  // "forceReconstructDatabase", "checkDeviceConnection") and ends.
  bool OnlyAsksTheRunningInstance() const { return exitRequest || forceRebuild || checkDeviceConnection; }
};

// The exit status as the kernel keeps it (its low 8 bits): 1602 becomes 66, -1 becomes 255.
int ZovProcessExitStatus(std::int32_t exitCode);
