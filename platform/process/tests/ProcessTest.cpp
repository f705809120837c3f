/*
 * Checks spawning and waiting with real programs, /bin/sh and /bin/sleep, whose exit status or
 * lifetime shows whether the calls worked.
 */
#include "Process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, ASpawnedProgramGetsItsArgumentsUnquotedAndNoDescriptorOfOurs) {
  // A descriptor without close-on-exec must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The shell does the checking and reports by its exit status: both arguments arrive literally,
  // the descriptor is absent, and its session id equals its own pid, as after setsid. The extra
  // "sh" argument fills $0, so the tested ones are $1 and $2.
  const std::string script = "test \"$1\" = 'a b \"c\"' && test \"$2\" = ';rm' && ! test -e /proc/self/fd/" +
                             std::to_string(leaked) + " && test \"$(ps -o sid= -p $$)\" -eq $$";
  pid_t pid = 0;
  qln::SpawnOptions options;
  options.newSession = true;
  ASSERT_EQ(qln::SpawnProcess("/bin/sh", {"-c", script, "sh", "a b \"c\"", ";rm"}, options, &pid), 0);
  int status = -1;
  ASSERT_TRUE(qln::WaitForChild(pid, 10s, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(leaked);
  EXPECT_EQ(qln::SpawnProcess("/no/such/program", {}, {}, &pid), ENOENT);
}

TEST(ProcessTest, WaitsEndForChildrenAndForOtherProcesses) {
  pid_t pid = 0;
  ASSERT_EQ(qln::SpawnProcess("/bin/sleep", {"0.2"}, {}, &pid), 0);
  EXPECT_EQ(qln::ProcessExeBaseName(pid), "sleep");
  qln::ProcessHandle handle;
  ASSERT_EQ(handle.Open(pid), 0);
  EXPECT_FALSE(handle.Wait(0ms));
  EXPECT_FALSE(qln::WaitForChild(pid, 0ms));
  // The pidfd turns readable when the child exits but does not reap it, which leaves the status
  // for WaitForChild.
  EXPECT_TRUE(handle.Wait(10s));
  EXPECT_TRUE(qln::WaitForChild(pid, 10s));
  EXPECT_EQ(handle.Open(0), EINVAL);
  EXPECT_EQ(qln::ProcessExeBaseName(-1), "");
  EXPECT_FALSE(qln::CurrentExeFolder().empty());
  EXPECT_EQ(qln::CurrentExeFolder().back(), '/');
}

}  // namespace
