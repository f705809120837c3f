// A stand-in main program on the real crash guard, driven by the end-to-end tests. It talks to
// the test through files in its own folder:
//   QLNCrashStandIn crash  - starts the guard, enters the file named in "path.txt", writes
//                            "first.txt" (started flag, watcher pid) and waits to be killed
//   QLNCrashStandIn exit   - starts the guard, enters and leaves the file, writes "first.txt",
//                            stops the guard and exits normally
//   QLNCrashStandIn second - writes "second.txt" with the result of Start and exits
//   QLNCrashStandIn        - the restart: exits 3 at once when "die-on-restart" exists; else
//                            starts the guard, writes "restarted.txt" (started flag, crashed flag,
//                            IsCrashedFile of the path, own pid) and runs until "stop" appears.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Process.h"
#include "XpTextConv.h"
#include "ZovCrashGuard.h"

namespace {

// Bounds every wait, so that a stand-in left behind by a failed test ends on its own.
constexpr auto kMaxRun = std::chrono::seconds(60);

std::string Folder() { return qln::CurrentExeFolder(); }

bool Exists(const std::string& name) {
  struct stat info;
  return stat((Folder() + name).c_str(), &info) == 0;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(Folder() + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written under a temporary name and renamed, so the test never reads half a file.
void WriteFile(const std::string& name, const std::string& text) {
  const std::string temporary = Folder() + name + ".tmp";
  {
    std::ofstream out(temporary);
    out << text;
  }
  rename(temporary.c_str(), (Folder() + name).c_str());
}

XpPath GuardedPath() { return XpPath(XpStringFromUtf8StdString(ReadFile("path.txt")), XP_PATH_KIND_FILE); }

void WaitFor(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
  while (!Exists(name) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  ZovCrashGuard guard;
  if (mode.empty()) {
    if (Exists("die-on-restart")) return 3;
    const bool started = guard.Start();
    std::ostringstream report;
    report << started << ' ' << guard.HasCrashed() << ' ' << guard.IsCrashedFile(GuardedPath()) << ' ' << getpid()
           << '\n';
    WriteFile("restarted.txt", report.str());
    WaitFor("stop");
    guard.Stop();
    return 0;
  }
  if (mode == "second") {
    WriteFile("second.txt", guard.Start() ? "1\n" : "0\n");
    return 0;
  }
  const bool started = guard.Start();
  guard.EnterFile(GuardedPath());
  if (mode == "exit") guard.LeaveFile(GuardedPath());
  std::ostringstream report;
  report << started << ' ' << guard.GetWatcherProcessId() << '\n';
  WriteFile("first.txt", report.str());
  if (mode == "crash") WaitFor("never");
  guard.Stop();
  return 0;
}
