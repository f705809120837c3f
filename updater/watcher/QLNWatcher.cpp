// QLNWatcher: started by the main program with its process id; when that process ends while the
// crash-guard page names a file in work, starts the program again from this program's folder and
// waits until the new instance has taken the page over. Exit code 0 always.

#include <clocale>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "CrashGuardNames.h"
#include "NamedLock.h"
#include "Process.h"
#include "SharedMemory.h"

namespace {

// How often the wait for acceptance looks again.
constexpr std::chrono::milliseconds kAcceptancePoll{500};

// The watcher's own folder followed by the file name of the watched program; empty when the
// watched program's file cannot be read.
std::string WatcherBuildRestartPath(pid_t process) {
  const std::string name = qln::ProcessExeBaseName(process);
  if (name.empty()) return {};
  return qln::CurrentExeFolder() + name;
}

// Until the new instance holds the acceptance lock, or the restarted program has ended (it can
// then never accept).
void WatcherWaitAccepted(pid_t restarted) {
  const std::string lockName = qln::CrashGuardAcceptedLockName();
  for (;;) {
    std::this_thread::sleep_for(kAcceptancePoll);
    if (qln::IsNamedLockHeld(lockName)) return;
    if (qln::WaitForChild(restarted, std::chrono::milliseconds(0))) return;
  }
}

bool PageHoldsPath(const qln::SharedMemory& page) {
  const auto* text = static_cast<const char16_t*>(page.Data());
  return text[0] != u'\0';
}

void WatcherThread(pid_t watched) {
  qln::SharedMemory page;
  bool existed = false;
  // A page that did not exist yet is new and therefore zero.
  if (page.Open(qln::CrashGuardPageName(), qln::kCrashGuardPageSize, &existed) != 0) return;
  qln::ProcessHandle process;
  if (process.Open(watched) != 0) return;
  // The program file's name is readable only while the process lives.
  const std::string restartPath = WatcherBuildRestartPath(watched);
  process.Wait(std::chrono::milliseconds(-1));
  if (!PageHoldsPath(page) || restartPath.empty()) return;
  pid_t restarted = 0;
  if (qln::SpawnProcess(restartPath, {}, {}, &restarted) != 0) return;
  WatcherWaitAccepted(restarted);
}

// The decimal value of the leading digits after leading white space; 0 without digits.
pid_t ParseProcessId(const std::string& commandLine) {
  size_t i = 0;
  while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t' || commandLine[i] == '\n' ||
                                    commandLine[i] == '\r' || commandLine[i] == '\v' || commandLine[i] == '\f'))
    ++i;
  std::int64_t value = 0;
  for (; i < commandLine.size() && commandLine[i] >= '0' && commandLine[i] <= '9'; ++i) {
    value = value * 10 + (commandLine[i] - '0');
    if (value > INT32_MAX) return 0;  // no such process id
  }
  return static_cast<pid_t>(value);
}

int WatcherWinMain(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  if (commandLine.empty()) return 0;
  const pid_t watched = ParseProcessId(commandLine);
  std::thread worker(WatcherThread, watched);
  worker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return WatcherWinMain(argc, argv); }
