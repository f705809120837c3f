#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The document of a data phase framed with length + 1 and a NUL.
inline std::string Document(const std::vector<std::uint8_t>& phase) {
  if (phase.size() < 5) return {};
  const std::uint32_t length = phase[0] | phase[1] << 8 | phase[2] << 16 | phase[3] << 24;
  EXPECT_EQ(length + 4, phase.size());
  EXPECT_EQ(phase.back(), 0);
  return std::string(phase.begin() + 4, phase.end() - 1);
}

// True when xmllint accepts the document (skipped when the tool is missing).
inline bool XmllintAccepts(const std::string& document) {
  char path[] = "/tmp/qln-xml-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  fwrite(document.data(), 1, document.size(), file);
  fclose(file);
  const std::string command = std::string("xmllint --noout ") + path + " 2>/dev/null";
  const int status = std::system(command.c_str());
  std::remove(path);
  return status == 0;
}

// The stacks of every thread of this process, as gdb prints them (empty without gdb).
inline std::string ThreadStacks() {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string command = "command -v gdb >/dev/null && timeout 120 gdb -p " + std::to_string(getpid()) +
                              " -batch -ex 'thread apply all bt' 2>&1";
  std::string stacks;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) stacks.append(buffer, n);
    pclose(pipe);
  }
  return stacks;
}

// Runs a call that ends by itself on a thread of its own and waits for it at most `bound`, so a
// hang fails and names what it waited for. When the bound passes, the failure carries every
// thread's stack and the call is left running: the call must own what it uses.
inline bool EndsWithin(const std::string& what, std::chrono::seconds bound, std::function<void()> call) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  std::thread runner([state, call = std::move(call)] {
    call();
    std::lock_guard<std::mutex> guard(state->lock);
    state->ended = true;
    state->changed.notify_all();
  });
  bool ended;
  {
    std::unique_lock<std::mutex> guard(state->lock);
    ended = state->changed.wait_for(guard, bound, [&] { return state->ended; });
  }
  if (ended) {
    runner.join();
    return true;
  }
  runner.detach();
  ADD_FAILURE() << what << " did not end within " << bound.count() << " s; the threads:\n" << ThreadStacks();
  return false;
}
