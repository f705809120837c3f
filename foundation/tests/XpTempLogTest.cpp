/*
 * Tests XpTempLog, a log whose path, open file and listener are shared by the whole process, since
 * it is used through the class and not an object. The fixture therefore gives each test a new
 * folder and calls Initialize before and after it. Entries go in through AppendLine or Printf and
 * are checked as raw bytes, then read back or cut down through ReadLastLines and Truncate. The
 * later tests cover changes of path, the listener, files that must be refused and writing from
 * several threads.
 */
#include "XpTempLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "XpDateTime.h"

namespace {

class XpTempLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qln-log-XXXXXX";
    folder_ = mkdtemp(pattern);
    XpTempLog::Initialize();
    XpTempLog::SetPath(Wide(LogPath()));
  }
  void TearDown() override {
    // The log is reset before its folder is removed, so no state from this test reaches the next
    // one.
    XpTempLog::Initialize();
    std::filesystem::remove_all(folder_);
  }
  static XpString Wide(const std::string& text) { return XpNarrowToWide(XpStringA(text.c_str())); }
  std::string LogPath() const { return folder_ + "/QLN.LOG"; }
  std::string Bytes() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string folder_;
};

// A new file starts with the three-byte UTF-8 mark, written once however many entries follow. Each
// line feed inside a message becomes CR LF, and a message that does not end in one gets a bare LF:
// "x\ny" is stored as "x\r\ny\n", and an empty message as "\n".
TEST_F(XpTempLogTest, EntriesAreWrittenWithExactBytes) {
  struct Case {
    std::vector<const char16_t*> messages;
    std::string bytes;
  };
  const Case cases[] = {
      {{u"a", u"b"},
       "\xEF\xBB\xBF"
       "a\nb\n"},
      {{u"x\n"},
       "\xEF\xBB\xBF"
       "x\r\n"},
      {{u"x\ny"},
       "\xEF\xBB\xBF"
       "x\r\ny\n"},
      {{u""},
       "\xEF\xBB\xBF"
       "\n"},
      {{u"\n\n"},
       "\xEF\xBB\xBF"
       "\r\n\r\n"},
      {{u"\u00E9\u65E5\U0001F600"},
       "\xEF\xBB\xBF"
       "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpTempLog::Initialize();
    std::filesystem::remove(LogPath());
    XpTempLog::SetPath(Wide(LogPath()));
    for (const char16_t* message : cases[i].messages) XpTempLog::AppendLine(message);
    EXPECT_EQ(Bytes(), cases[i].bytes) << "case " << i;
  }
}

TEST_F(XpTempLogTest, StartsAsTempLogInTheTemporaryFolder) {
  setenv("TMPDIR", folder_.c_str(), 1);
  // The folder is looked up during Initialize: TMPDIR is gone again before GetPath is called, yet
  // the path still lies in it.
  XpTempLog::Initialize();
  unsetenv("TMPDIR");
  EXPECT_EQ(XpTempLog::GetPath(), Wide(folder_ + "/temp.log"));
  XpTempLog::SetPath(XpPath(Wide(LogPath()), XP_PATH_KIND_FILE));
  EXPECT_EQ(XpTempLog::GetPath(), Wide(LogPath()));
}

TEST_F(XpTempLogTest, ExistingFileGetsNoSecondByteOrderMark) {
  std::ofstream(LogPath(), std::ios::binary) << "old\r\n";
  XpTempLog::AppendLine(u"new");
  EXPECT_EQ(Bytes(), "old\r\nnew\n");
}

TEST_F(XpTempLogTest, PrintfPutsTheLocalDateAndTimeInFront) {
  XpString before = XpDateTime::Now().Format();
  XpTempLog::Printf(u"%s=%d %S", u"count", 42, "narrow");
  XpString after = XpDateTime::Now().Format();
  std::string bytes = Bytes();
  std::string tail = " count=42 narrow\n";
  // The clock may move on between the calls, so the entry may carry either the earlier or the
  // later time.
  bool matches = bytes == "\xEF\xBB\xBF" + before.ToUtf8() + tail || bytes == "\xEF\xBB\xBF" + after.ToUtf8() + tail;
  EXPECT_TRUE(matches) << bytes;
}

TEST_F(XpTempLogTest, ReadLastLinesGivesTheLastTwentyNonEmptyLines) {
  for (int i = 1; i <= 25; ++i) {
    XpTempLog::AppendLine(XpString::Formatted(u"line %d\n", i).GetBuffer());
    XpTempLog::AppendLine(u"");
  }
  std::vector<XpString> lines{XpString(u"stale")};
  ASSERT_EQ(XpTempLog::ReadLastLines(lines), XP_S_OK);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], XpString::Formatted(u"line %d", i + 6)) << i;
}

TEST_F(XpTempLogTest, TruncateKeepsTheLastTwentyLinesWithCrLfAndAppendsAfterThem) {
  std::string expected = "\xEF\xBB\xBF";
  for (int i = 1; i <= 30; ++i) {
    XpTempLog::AppendLine(XpString::Formatted(u"line %d", i).GetBuffer());
    // Of 30 lines the last 20 stay, which are 11 to 30. Their bare LF endings come back as CR LF,
    // because Truncate writes them anew.
    if (i > 10) expected += "line " + std::to_string(i) + "\r\n";
  }
  ASSERT_EQ(XpTempLog::Truncate(), XP_S_OK);
  EXPECT_EQ(Bytes(), expected);
  XpTempLog::AppendLine(u"after");
  EXPECT_EQ(Bytes(), expected + "after\n");
}

TEST_F(XpTempLogTest, MissingFileReadsAsCannotOpenAndTruncateLeavesNothing) {
  std::vector<XpString> lines{XpString(u"stale")};
  EXPECT_EQ(XpTempLog::ReadLastLines(lines), XP_E_CANNOT_OPEN);
  // The old contents of the vector are dropped even when the read fails.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(XpTempLog::Truncate(), XP_E_CANNOT_OPEN);
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(XpTempLogTest, SetPathMovesTheLogOnlyAfterTheOpenFileIsClosed) {
  std::string second = folder_ + "/second.log";
  XpTempLog::AppendLine(u"one");
  XpTempLog::SetPath(Wide(second));
  // The first entry left the file open, so this one still goes to the old path.
  XpTempLog::AppendLine(u"two");
  EXPECT_EQ(Bytes(),
            "\xEF\xBB\xBF"
            "one\ntwo\n");
  std::vector<XpString> lines;
  // The new path has no file yet, so reading fails, but the call also closes the old file; that is
  // why the next entry goes to second.log.
  EXPECT_EQ(XpTempLog::ReadLastLines(lines), XP_E_CANNOT_OPEN);
  XpTempLog::AppendLine(u"three");
  std::ifstream in(second, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content,
            "\xEF\xBB\xBF"
            "three\n");
}

class RecordingListener : public IZofLoggerCallback {
 public:
  // The listener owns the message it is given, which is freed on return, so it stores a copy of
  // the string.
  void OnLogMessage(std::unique_ptr<XpString> message) override { messages.push_back(*message); }
  std::vector<XpString> messages;
};

TEST_F(XpTempLogTest, ListenerGetsEveryMessageEvenWhenTheFileCannotBeOpened) {
  RecordingListener listener;
  XpTempLog::SetListener(&listener);
  XpTempLog::AppendLine(u"kept\n");
  // The log opened for the first entry has to be closed, or the next one would go there without
  // trying the bad path.
  XpTempLog::Initialize();
  XpTempLog::SetListener(&listener);
  XpTempLog::SetPath(Wide(folder_ + "/no/such/folder/QLN.LOG"));
  XpTempLog::AppendLine(u"lost");
  XpTempLog::SetPath(u"");
  XpTempLog::AppendLine(u"empty path");
  XpTempLog::SetListener(nullptr);
  XpTempLog::AppendLine(u"unheard");
  // The listener gets the message as passed in, with its plain line feed and without the line
  // ending added for the file.
  EXPECT_EQ(listener.messages,
            (std::vector<XpString>{XpString(u"kept\n"), XpString(u"lost"), XpString(u"empty path")}));
}

// In each round something else sits at the log's path: a link to another file, a pipe, or a file
// of another user. The listener must still get the entry, while nothing is written through the
// path and reading it reports that it cannot be opened.
TEST_F(XpTempLogTest, OnlyARegularFileOfThisUserIsWrittenOrRead) {
  std::string victim = folder_ + "/victim";
  enum Plant { kLink, kFifo, kForeignFile };
  for (Plant plant : {kLink, kFifo, kForeignFile}) {
    XpTempLog::Initialize();
    XpTempLog::SetPath(Wide(LogPath()));
    std::filesystem::remove(LogPath());
    std::ofstream(victim) << "precious\n";
    int reader = -1;
    if (plant == kLink) {
      ASSERT_EQ(symlink(victim.c_str(), LogPath().c_str()), 0);
    } else if (plant == kFifo) {
      ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
      // O_NONBLOCK keeps this open from waiting for a writer. With a reader present, a writer
      // could open the pipe, so the log has to refuse it for not being a regular file.
      reader = open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    } else {
      std::ofstream(LogPath()) << "precious\n";
      if (chown(LogPath().c_str(), 65534, 65534) != 0) {
        std::filesystem::remove(LogPath());
        continue;  // only root can plant another user's file
      }
    }
    RecordingListener listener;
    XpTempLog::SetListener(&listener);
    XpTempLog::AppendLine(u"entry");
    EXPECT_EQ(listener.messages.size(), 1u) << "plant " << plant;
    std::vector<XpString> lines;
    EXPECT_EQ(XpTempLog::ReadLastLines(lines), XP_E_CANNOT_OPEN) << "plant " << plant;
    EXPECT_TRUE(lines.empty()) << "plant " << plant;
    XpTempLog::Initialize();
    if (reader >= 0) {
      char buffer[64];
      // A positive count would mean that the entry went into the pipe; 0 or an error means that it
      // holds nothing.
      EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "plant " << plant;
      close(reader);
    }
    std::ifstream in(plant == kForeignFile ? LogPath() : victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n") << "plant " << plant;
    std::filesystem::remove(LogPath());
  }
}

TEST_F(XpTempLogTest, EntriesFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        XpTempLog::AppendLine(XpString::Formatted(u"thread %d entry %d first\nsecond half", t, i).GetBuffer());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Skips the three bytes of the mark at the start of the file.
  std::string bytes = Bytes().substr(3);
  std::istringstream in(bytes);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Each entry is two lines, the first ending in CR from the converted line feed, so even lines
    // hold a first half and odd lines a second half. Entries that mixed would break this
    // alternation. In total 2 * 4 * 200 = 1600 lines are expected.
    if (count % 2 == 0) {
      EXPECT_EQ(line.substr(0, 7), "thread ") << line;
      EXPECT_EQ(line.substr(line.size() - 7), " first\r") << line;
    } else {
      EXPECT_EQ(line, "second half") << line;
    }
    ++count;
  }
  EXPECT_EQ(count, 2 * kThreads * kEntries);
}

}  // namespace
