// Every kind of file the library reads, cut short or grown while a reader has it open: each
// request must come back with a result code (a hang shows as the test's timeout, a fault under
// the sanitizers).
//
// This program replaces the C library's open, fopen, stat, statx and fstat with pass-through
// versions that count the accesses to one chosen file; after the n-th access the file is changed.
// That places the change exactly between a reader's open (or its size query) and its reads,
// with no second thread and no timing.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../WqkImage.h"
#include "LibSysFileWrapper.h"
#include "MetadataAnalyzer.h"
#include "MetadataResult.h"
#include "music/MusicTagFallback.h"

namespace {

namespace fs = std::filesystem;

enum class Change { kTruncate, kExtend };

// The armed change: after access number `at` of `path`, cut the file to `size` bytes or add
// `size` bytes to it.
struct Trap {
  std::mutex lock;
  std::string path;
  int at = 0;
  int seen = 0;
  bool fired = false;
  Change change = Change::kTruncate;
  uint64_t size = 0;
  std::set<int> descriptors;
};

Trap& TheTrap() {
  static Trap trap;
  return trap;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);
using StatFn = int (*)(const char*, struct stat*);
using FstatFn = int (*)(int, struct stat*);
using StatxFn = int (*)(int, const char*, int, unsigned, struct statx*);

void Apply(Trap& trap) {
  if (trap.change == Change::kTruncate) {
    if (::truncate(trap.path.c_str(), static_cast<off_t>(trap.size)) != 0) std::abort();
    return;
  }
  static const OpenFn realOpen = Real<OpenFn>("open");
  int fd = realOpen(trap.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> tail(trap.size);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 37 + 11);
  if (::write(fd, tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) std::abort();
  ::close(fd);
}

// Counts one access; a descriptor of the file is remembered so that its fstat counts too.
void Access(const char* path, int descriptor) {
  Trap& trap = TheTrap();
  std::lock_guard<std::mutex> guard(trap.lock);
  if (trap.path.empty()) return;
  bool ours = path != nullptr ? trap.path == path : trap.descriptors.count(descriptor) > 0;
  if (!ours) return;
  if (path != nullptr && descriptor >= 0) trap.descriptors.insert(descriptor);
  if (++trap.seen == trap.at && !trap.fired) {
    trap.fired = true;
    Apply(trap);
  }
}

int OpenWith(OpenFn real, const char* path, int flags, va_list arguments) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  int fd = real(path, flags, mode);
  if (fd >= 0) Access(path, fd);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  static const OpenFn real = Real<OpenFn>("open");
  int fd = OpenWith(real, path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  static const OpenFn real = Real<OpenFn>("open64");
  int fd = OpenWith(real, path, flags, arguments);
  va_end(arguments);
  return fd;
}

FILE* fopen(const char* __restrict path, const char* __restrict mode) {
  static const FopenFn real = Real<FopenFn>("fopen");
  FILE* file = real(path, mode);
  if (file != nullptr) Access(path, fileno(file));
  return file;
}

FILE* fopen64(const char* __restrict path, const char* __restrict mode) {
  static const FopenFn real = Real<FopenFn>("fopen64");
  FILE* file = real(path, mode);
  if (file != nullptr) Access(path, fileno(file));
  return file;
}

int stat(const char* __restrict path, struct stat* __restrict info) __THROW {
  static const StatFn real = Real<StatFn>("stat");
  int code = real(path, info);
  Access(path, -1);
  return code;
}

int fstat(int fd, struct stat* info) __THROW {
  static const FstatFn real = Real<FstatFn>("fstat");
  int code = real(fd, info);
  Access(nullptr, fd);
  return code;
}

int statx(int dirfd, const char* __restrict path, int flags, unsigned mask, struct statx* __restrict info) __THROW {
  static const StatxFn real = Real<StatxFn>("statx");
  int code = real(dirfd, path, flags, mask, info);
  Access(path, -1);
  return code;
}

}  // extern "C"

namespace {

struct Sample {
  std::string name;  // also the kind of file, by its suffix
  int kind;          // GetMetadata kind; 0 for a save-data folder's parameter file, -1 for the
                     // music-tag library alone (no promoter reads WMA)
  std::string path;
};

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Copy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

class ChangingFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/metagen-changing-XXXXXX";
    root_ = mkdtemp(pattern);
    masters_ = new std::vector<Sample>();
    const fs::path shared = fs::path(QLN_TESTDATA_DIR) / "taglib";
    const std::vector<std::pair<std::string, int>> real = {
        {"itunes10.mp3", 1},       {"bladeenc.mp3", 1}, {"has-tags.m4a", 1},      {"ilst-is-last.m4a", 1},
        {"duplicate_tags.wav", 1}, {"alaw.wav", 1},     {"real_example.wma", -1}, {"lossless.wma", -1},
        {"no-tags.3g2", 1},        {"no-tags.3g2", 3},  {"blank_video.m4v", 3},
    };
    if (fs::exists(shared)) {
      for (const auto& [name, kind] : real) masters_->push_back({name, kind, (shared / name).string()});
    } else {
      std::fprintf(stderr, "no shared test data under %s: only made files are used\n", QLN_TESTDATA_DIR);
    }
    // Pictures and a video larger than the video cache's blocks, with its movie box last.
    const std::string lavfi = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=";
    const std::vector<std::pair<std::string, std::string>> made = {
        {"picture.jpg", lavfi + "0.04 -frames:v 1"},
        {"picture.png", lavfi + "0.04 -frames:v 1"},
        {"picture.gif", lavfi + "0.04 -frames:v 1"},
        {"picture.bmp", lavfi + "0.04 -frames:v 1"},
        {"picture.tif", lavfi + "0.04 -frames:v 1"},
        {"clip.mp4", lavfi + "4 -f lavfi -i sine=duration=4 -c:v mpeg4 -q:v 2 -c:a aac"},
    };
    for (const auto& [name, command] : made) {
      const std::string path = root_ + "/" + name;
      ASSERT_EQ(Shell(command + " '" + path + "'"), 0) << name;
      const int kind = name.ends_with(".mp4") ? 3 : 2;
      masters_->push_back({name, kind, path});
    }
    // Exif in the JPEG and the TIFF, so their tag readers have work to do.
    Shell(
        "exiftool -q -overwrite_original -Make=Quillon -Model=Test -DateTimeOriginal='2020:01:02 03:04:05' "
        "-ImageDescription=Changing '" +
        root_ + "/picture.jpg' '" + root_ + "/picture.tif'");
    masters_->push_back({"clip.mp4", 1, root_ + "/clip.mp4"});
    const std::string parameters = root_ + "/PARAM.SFO";
    ASSERT_TRUE(wqk_test::WriteFile(parameters,
                                    wqk_test::Build({
                                        {"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0", 3), 4},
                                        {"PARENTAL_LEVEL", WQK_TYPE_INT32, wqk_test::Int32(3), 4},
                                        {"SAVEDATA_DETAIL", WQK_TYPE_TEXT, std::string("Level 3\nCastle\0", 15), 1024},
                                        {"SAVEDATA_DIRECTORY", WQK_TYPE_TEXT, std::string("ABCD00001\0", 10), 64},
                                        {"SAVEDATA_TITLE", WQK_TYPE_TEXT, std::string("Save\0", 5), 128},
                                        {"TITLE", WQK_TYPE_TEXT, std::string("Game\0", 5), 128},
                                    })));
    masters_->push_back({"PARAM.SFO", 0, parameters});
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    delete masters_;
    masters_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(MetaGenExportInitialize(1), 1); }
  void TearDown() override { MetaGenExportUninitialize(); }

  static std::string root_;
  static std::vector<Sample>* masters_;
};

std::string ChangingFileTest::root_;
std::vector<Sample>* ChangingFileTest::masters_ = nullptr;

// Runs the reader of the sample on `path` and gives back its result code.
int Read(const Sample& sample, const std::string& path) {
  if (sample.kind == -1) {
    MusicTagFallback fallback;
    return MusicTagFallbackRead(path, &fallback);
  }
  if (sample.kind == 0) {
    const std::string folder = fs::path(path).parent_path().string();
    std::u16string wide(folder.begin(), folder.end());
    ISaveDataInformer* informer = MetaGenCreateSaveDataInformer(wide.c_str());
    if (informer == nullptr) return -1;
    std::vector<char16_t> text;
    uint32_t level = 0;
    int code = informer->IsSaveData() ? 0 : 1;
    code |= informer->GetTitle(text);
    code |= informer->GetSavedataTitle(text);
    code |= informer->GetSavedataDetail(text);
    code |= informer->GetSavedataDirectory(text);
    code |= informer->GetParentalLevel(&level);
    delete informer;
    return code;
  }
  MetadataResult* result = nullptr;
  int code = MetaGenExportGetMetadata(path.c_str(), sample.kind, &result);
  MetaGenExportReleaseMetadata(code == 0 ? result : nullptr);
  return code;
}

TEST_F(ChangingFileTest, EveryReaderAnswersAFileChangedUnderIt) {
  ASSERT_NE(masters_, nullptr);
  int changedRuns = 0;
  for (const Sample& sample : *masters_) {
    const uint64_t size = fs::file_size(sample.path);
    const std::vector<std::pair<Change, uint64_t>> changes = {
        {Change::kTruncate, 0},        {Change::kTruncate, 10},
        {Change::kTruncate, size / 3}, {Change::kTruncate, size * 2 / 3},
        {Change::kTruncate, size - 1}, {Change::kExtend, 1},
        {Change::kExtend, 300000},
    };
    const std::string folder = root_ + "/run";
    const std::string path = folder + "/" + sample.name;
    for (const auto& [change, amount] : changes) {
      // Stop at the first access number that the reader never reaches.
      for (int at = 1;; ++at) {
        SCOPED_TRACE(sample.name + " kind " + std::to_string(sample.kind) + " change " +
                     std::to_string(static_cast<int>(change)) + ":" + std::to_string(amount) + " after access " +
                     std::to_string(at));
        fs::remove_all(folder);
        fs::create_directories(folder);
        Copy(sample.path, path);
        {
          Trap& trap = TheTrap();
          std::lock_guard<std::mutex> guard(trap.lock);
          trap.path = path;
          trap.at = at;
          trap.seen = 0;
          trap.fired = false;
          trap.change = change;
          trap.size = amount;
          trap.descriptors.clear();
        }
        const int code = Read(sample, path);
        bool fired = false;
        {
          Trap& trap = TheTrap();
          std::lock_guard<std::mutex> guard(trap.lock);
          fired = trap.fired;
          trap.path.clear();
        }
        if (!fired) {
          EXPECT_GT(at, 1) << "the reader never opened the file";
          break;
        }
        ++changedRuns;
        // Any answer will do; a refusal is a small positive code or an errno value.
        EXPECT_GE(code, 0);
      }
    }
  }
  EXPECT_GT(changedRuns, 0);
}

}  // namespace
