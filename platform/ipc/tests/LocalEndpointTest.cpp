/*
 * Runs a real server and its requesters in one process, over sockets in a temporary folder that
 * stands in for XDG_RUNTIME_DIR. The tests cover immediate, delayed and dropped answers, and what
 * Bind does with a file already at the socket's path. The handler runs on the server's thread, so
 * a reply kept for later is shared with the test body under a mutex.
 */
#include "LocalEndpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LocalEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "qln-endpoint-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // An unset variable is stored as an empty string, which TearDown turns back into unset.
    old_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string folder_;
  std::string old_;
};

TEST_F(LocalEndpointTest, RequestsAreAnsweredAtOnceOrLaterAndADroppedReplyIsEndOfFile) {
  std::mutex lock;
  std::shared_ptr<qln::LocalEndpointReply> kept;
  qln::LocalEndpointServer server;
  ASSERT_EQ(server.Bind("Wnd",
                        [&](std::uint32_t request, std::shared_ptr<qln::LocalEndpointReply> reply) {
                          // Request 1 is answered inside the handler and 2 is parked in kept. For
                          // other codes the reply is destroyed unsent when the handler returns.
                          if (request == 1) reply->Send(-7);
                          else if (request == 2) {
                            std::lock_guard<std::mutex> hold(lock);
                            kept = std::move(reply);
                          }
                        }),
            0);
  EXPECT_EQ(fs::status(folder_ + "/Wnd").permissions() & fs::perms::others_all, fs::perms::none);

  const qln::LocalEndpointAnswer now = qln::LocalEndpointRequest("Wnd", 1, 5s);
  EXPECT_EQ(now.error, 0);
  EXPECT_EQ(now.value, -7);
  EXPECT_EQ(now.serverPid, getpid());

  // The request has no time limit of its own, so still waiting after 200 ms shows that the server
  // holds the connection open without an answer.
  auto later = std::async(std::launch::async, [] { return qln::LocalEndpointRequest("Wnd", 2, -1ms); });
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_TRUE(kept);
    kept->Send(42);
    // The second Send must have no effect: the requester reads 42 below, not 43.
    kept->Send(43);
    kept.reset();
  }
  EXPECT_EQ(later.get().value, 42);

  // Unknown requests get no answer: the connection just ends.
  EXPECT_EQ(qln::LocalEndpointRequest("Wnd", 3, 5s).error, EPIPE);
  auto dropped = std::async(std::launch::async, [] { return qln::LocalEndpointRequest("Wnd", 2, -1ms); });
  EXPECT_EQ(dropped.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> hold(lock);
    // Dropping the last reference is what ends the waiting request, this time with EPIPE instead
    // of a value.
    kept.reset();
  }
  EXPECT_EQ(dropped.get().error, EPIPE);

  server.Close();
  EXPECT_FALSE(fs::exists(folder_ + "/Wnd"));
  EXPECT_NE(qln::LocalEndpointRequest("Wnd", 1, 1s).error, 0);
  EXPECT_FALSE(qln::LocalEndpointProbe("Wnd"));
}

TEST_F(LocalEndpointTest, StaleSocketIsReplacedAndOtherFilesAreNot) {
  {
    // Closing a bound socket does not remove its file, so this leaves what a dead server would: a
    // path that nobody listens on.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/Stale";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  EXPECT_FALSE(qln::LocalEndpointProbe("Stale"));
  qln::LocalEndpointServer server;
  ASSERT_EQ(server.Bind("Stale", [](std::uint32_t, std::shared_ptr<qln::LocalEndpointReply> reply) { reply->Send(1); }),
            0);
  EXPECT_EQ(qln::LocalEndpointRequest("Stale", 0, 5s).value, 1);

  std::ofstream(folder_ + "/Plain") << "data";
  qln::LocalEndpointServer refused;
  // Both calls are expected to fail before serving starts, so no handler is needed. The regular
  // file must survive them.
  EXPECT_EQ(refused.Bind("Plain", nullptr), EEXIST);
  EXPECT_EQ(refused.Bind("../Plain", nullptr), EINVAL);
  EXPECT_TRUE(fs::is_regular_file(folder_ + "/Plain"));
}

}  // namespace
