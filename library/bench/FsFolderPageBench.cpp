// A console paging one large account folder on the disk, 50 a page, as the file-system accessor
// answers it: the first page (the count, then page 0, from a new accessor), a page at the start,
// the middle and the end, the whole folder paged, and the resident memory the process gains while
// it pages (and after the kept listing is let go). Beside it the anchor, the build before: the
// whole folder listed as elements once and kept, each page cut from it, measured in the same run
// on the same folder. Each round of each runs in a process of its own, so that neither inherits
// the other's heap; the median and the spread of the rounds are printed.
//
//   FsFolderPageBench <files> [folder] [--rounds N]
//
// Without a folder, <files> empty files are made in a temporary folder (in $TMPDIR when set) and
// removed at the end; a given folder is paged as it is (its parent taken as the fixed folder).
// The whole folder is paged, and the anchor run, up to 20,000 files by default: the handle table
// looks a path up by walking all of its paths, so that handing out a handle to every file of a
// folder costs the square of its size (minutes at 200,000, either way).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "XpPath.h"
#include "ZofCapabilityInformation.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBAbstractElement.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovFSElements.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kPage = 50;

// The process's resident memory in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One round's figures; memory in MiB over the process's resident memory before the first page.
struct Figures {
  double first = 0;
  double start = 0;
  double middle = 0;
  double last = 0;
  double whole = 0;
  double paging = 0;
  double released = 0;
  long listed = 0;
};

struct Setup {
  fs::path fixed;
  fs::path folder;
};

// Times a page of either path; pages carry their elements to the caller, which drops them.
template <typename PageOf>
Figures Measure(long files, bool whole, const PageOf& pageOf, const std::function<void()>& release) {
  Figures figures;
  const long before = ResidentKib();
  const std::int32_t last = files == 0 ? 0 : static_cast<std::int32_t>((files - 1) / kPage * kPage);
  auto timed = [&](std::int32_t first, double* ms) {
    const auto start = std::chrono::steady_clock::now();
    // The console counts the folder before its first page.
    const std::size_t got = pageOf(first, ms == &figures.first);
    *ms = MsSince(start);
    return got;
  };
  timed(0, &figures.first);
  timed(kPage, &figures.start);
  timed(static_cast<std::int32_t>(files / 2 / kPage * kPage), &figures.middle);
  timed(last, &figures.last);
  const auto start = std::chrono::steady_clock::now();
  for (std::int32_t first = 0; whole && first < files; first += kPage) {
    figures.listed += static_cast<long>(pageOf(first, false));
  }
  figures.whole = whole ? MsSince(start) : -1;
  figures.paging = static_cast<double>(ResidentKib() - before) / 1024.0;
  release();
  malloc_trim(0);
  figures.released = static_cast<double>(ResidentKib() - before) / 1024.0;
  return figures;
}

// A new accessor and handle table with the folder's parent as the fixed folder; the folder's
// element as a console asks it for each page, and its count before the first page.
struct Browsed {
  explicit Browsed(const Setup& setup) : accessor(handles, nullptr) {
    accessor.RegisterFixedPathHandle(10, XpPath(XpPathFromNative(setup.fixed.string()), XP_PATH_KIND_DIRECTORY));
    XpSharedPtr<IZofDBElement> folder;
    if (accessor.GetElementByPath(XpPathFromNative(setup.folder.string()), folder) != XP_S_OK) std::abort();
    handle = folder->GetHandle();
  }
  XpSharedPtr<IZofDBElement> Folder(bool counted, long files) {
    XpSharedPtr<IZofDBElement> folder;
    if (accessor.GetElement(handle, folder) != XP_S_OK) std::abort();
    std::int32_t count = 0;
    if (counted && (folder->CountChildren(caps, &count, &never) != XP_S_OK || count != files)) std::abort();
    return folder;
  }
  ZofObjectHandleStocker handles;
  ZovDBAccessorFileSystem accessor;
  ZofFullCapabilityInformation caps;
  ZofNullAborter never;
  std::uint32_t handle = 0;
};

Figures Ours(const Setup& setup, long files, bool whole) {
  Browsed browsed(setup);
  return Measure(
      files, whole,
      [&](std::int32_t first, bool counted) {
        XpSharedPtr<IZofDBElement> folder = browsed.Folder(counted, files);
        ZofDBElementList page;
        if (ZovDBEnumerateChildrenRange(*folder, browsed.caps, first, kPage, page, &browsed.never, {}) != XP_S_OK) {
          std::abort();
        }
        return page.size();
      },
      [&] { browsed.accessor.ReleaseKeptListings(); });
}

// The build before: the parent listed whole as elements on the first ask, kept, each page cut.
Figures Anchor(const Setup& setup, long files, bool whole) {
  Browsed browsed(setup);
  ZofDBElementList kept;
  bool listed = false;
  return Measure(
      files, whole,
      [&](std::int32_t first, bool counted) {
        XpSharedPtr<IZofDBElement> folder = browsed.Folder(counted, files);
        // The count's listing is what the build before read too; this build's kept copy is dropped.
        browsed.accessor.ReleaseKeptListings();
        if (!listed) {
          if (folder->EnumerateChildren(browsed.caps, kept, &browsed.never, {}) != XP_S_OK) std::abort();
          listed = true;
        }
        const std::size_t begin = std::min(kept.size(), static_cast<std::size_t>(first));
        const std::size_t end = std::min(kept.size(), begin + kPage);
        ZofDBElementList page(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                              kept.begin() + static_cast<std::ptrdiff_t>(end));
        return page.size();
      },
      [&] { ZofDBElementList().swap(kept); });
}

// Runs one round in a process of its own.
Figures InChild(Figures (*measure)(const Setup&, long, bool), const Setup& setup, long files, bool whole) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const Figures figures = measure(setup, files, whole);
    const ssize_t written = write(pipeFds[1], &figures, sizeof(figures));
    _exit(written == static_cast<ssize_t>(sizeof(figures)) ? 0 : 1);
  }
  close(pipeFds[1]);
  Figures figures;
  const ssize_t got = read(pipeFds[0], &figures, sizeof(figures));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(figures)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a round failed\n");
    std::exit(1);
  }
  return figures;
}

std::string Spread(std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  char text[96];
  if (values.empty() || values.front() < 0) return "skipped";
  std::snprintf(text, sizeof(text), "%9.2f %s (%.2f-%.2f)", values[values.size() / 2], unit, values.front(),
                values.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  long files = -1;
  int rounds = 5;
  long wholeUpTo = 20000;
  long anchorUpTo = 20000;
  fs::path given;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--whole-up-to") == 0 && i + 1 < argc) {
      wholeUpTo = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--anchor-up-to") == 0 && i + 1 < argc) {
      anchorUpTo = std::atol(argv[++i]);
    } else if (files < 0) {
      files = std::atol(argv[i]);
    } else {
      given = argv[i];
    }
  }
  if (files < 0) {
    std::fprintf(stderr,
                 "usage: FsFolderPageBench <files> [folder] [--rounds N] [--whole-up-to N] [--anchor-up-to N]\n");
    return 2;
  }
  fs::path made;
  Setup setup;
  if (given.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "qln-fspage-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    made = pattern;
    setup.fixed = made / "APP" / "acct";
    setup.folder = setup.fixed / "Big";
    fs::create_directories(setup.folder);
    for (long i = 0; i < files; ++i) {
      std::ofstream(setup.folder / ("save-" + std::to_string(i) + ".dat")) << 'x';
    }
    // A folder changed within the file system's time grain is listed again for every page: the
    // figures are those of a folder at rest.
    std::this_thread::sleep_for(std::chrono::seconds(kXpFolderTimeGrainSeconds + 1));
  } else {
    setup.folder = fs::absolute(given);
    setup.fixed = setup.folder.parent_path();
    long found = 0;
    for (const auto& entry : fs::directory_iterator(setup.folder)) found += entry.path().filename().c_str()[0] != '.';
    files = found;
  }

  std::vector<Figures> ours;
  std::vector<Figures> anchor;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(InChild(Ours, setup, files, files <= wholeUpTo));
    if (files <= anchorUpTo) anchor.push_back(InChild(Anchor, setup, files, files <= wholeUpTo));
  }
  if (!made.empty()) fs::remove_all(made);

  std::printf("a folder of %ld files, %d a page, %d rounds: median (min-max)\n", files, kPage, rounds);
  std::printf("%-34s %-32s %s\n", "", "paged (this build)", "listed whole, kept (build before)");
  const auto row = [&](const char* what, double Figures::*field, const char* unit) {
    std::vector<double> a;
    std::vector<double> b;
    for (const Figures& f : ours) a.push_back(f.*field);
    for (const Figures& f : anchor) b.push_back(f.*field);
    if (b.empty()) b.push_back(-1);
    std::printf("%-34s %-32s %s\n", what, Spread(a, unit).c_str(), Spread(b, unit).c_str());
  };
  row("first page (count, page 0)", &Figures::first, "ms");
  row("page 2", &Figures::start, "ms");
  row("middle page", &Figures::middle, "ms");
  row("last page", &Figures::last, "ms");
  row("whole folder paged", &Figures::whole, "ms");
  row("resident gain while paging", &Figures::paging, "MiB");
  row("resident gain after let go", &Figures::released, "MiB");
  const long expected = files <= wholeUpTo ? files : 0;
  if (ours.front().listed != expected || (!anchor.empty() && anchor.front().listed != expected)) {
    std::fprintf(stderr, "paged %ld of %ld\n", ours.front().listed, expected);
    return 1;
  }
  return 0;
}
