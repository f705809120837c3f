#pragma once

// A loopback test server run as a Python script: it prints its port as its first line and serves
// until its standard input closes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

struct ScriptServer {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int port = 0;

  // Starts the script; ReadPort() then waits for it to listen.
  void Launch(const std::string& script, const std::vector<std::string>& extra) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The system interpreter starts much faster than a version manager's shim.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, python, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    input = in[1];
    output = out[0];
  }

  int ReadPort() {
    std::string line;
    pollfd waiter{output, POLLIN, 0};
    char c = 0;
    // The bound only guards against a hung start.
    while (pid > 0 && poll(&waiter, 1, 20000) == 1 && read(output, &c, 1) == 1 && c != '\n') line += c;
    close(output);
    output = -1;
    port = std::atoi(line.c_str());
    return port;
  }

  void Stop() {
    if (input >= 0) close(input);
    input = -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};
