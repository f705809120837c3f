#include "LockHolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "NamedLock.h"

LockHolder::LockHolder(const std::string& name) {
  {
    // Creates the lock file and its folder the way the program does.
    qln::NamedLock create;
    if (create.Open(name) != 0) return;
  }
  const int file = open(qln::NamedLockPath(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return;
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(file);
    return;
  }
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(file);
    close(ready[0]);
    close(ready[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(release[1]);
    char done = flock(file, LOCK_EX) == 0 ? 1 : 0;
    if (write(ready[1], &done, 1) != 1 || !done) _exit(1);
    // Holds the lock until the test closes its end of the pipe (or dies).
    char ignored;
    while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // The child's copy of the file holds the lock; ours must not keep it past the child.
  close(file);
  close(ready[1]);
  close(release[0]);
  if (pid < 0) {
    close(ready[0]);
    close(release[1]);
    return;
  }
  pid_ = pid;
  release_ = release[1];
  char done = 0;
  ssize_t got;
  while ((got = read(ready[0], &done, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (got != 1 || !done) End();
}

void LockHolder::End() {
  if (release_ >= 0) close(release_);
  release_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}
