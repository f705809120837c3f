// A fresh scan and registration of a media tree into a new database, then a rescan with nothing
// changed, both on the command thread alone; then MiniDLNA (Debian package minidlna) on the same
// tree when it is installed, run only inside a network namespace of its own (unshare -n, no
// inotify). Prints files per second, the rescan time and the peak memory of both sides.
//
//   ScanBench [media folder] [database file] [--keep] [--rescans N] [--runs N] [--files N]
//             [--all-covers]
//
// Without a folder, a tree of 3,000 media files (1,500 MP3 and 500 M4A tagged with mutagen, a
// third of the albums with their cover in every song, as in a real library; 800 JPEG with a
// camera's Exif written by exiftool; 200 MP4 with sound; in nested folders) is generated with
// ffmpeg in a temporary folder (in $TMPDIR when set); --files N makes N of them, a multiple of
// 3,000 in the same proportions, and --all-covers gives every song its album's cover (MiniDLNA's
// slowest tree: it scales every cover). The database goes to a temporary file unless named;
// --keep leaves it behind (and the generated tree). The unchanged rescan runs N times (default 3);
// each time is printed, and the best. With --runs N (default 1) both sides scan N times,
// interleaved, each of ours in a process of its own, and the medians are printed with their
// spread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchApplication.h"
#include "IZovApplication.h"
#include "MiniDlnaAnchor.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofFileClassification.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDBElementRegistration.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovMetadataRetriever.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qlnbench::OnPath;
using qlnbench::Query;
using qlnbench::RunProgram;
using Clock = std::chrono::steady_clock;

const char* kMakeTree = R"(
import os, shutil, subprocess, sys
from mutagen.id3 import ID3, APIC, TIT2, TPE1, TALB, TRCK, TCON
from mutagen.mp4 import MP4, MP4Cover
root = sys.argv[1]
scale = int(sys.argv[2])
all_covers = len(sys.argv) > 3 and sys.argv[3] == 'all-covers'
base = os.path.join(root, '.base')
os.makedirs(base, exist_ok=True)
q = ['ffmpeg', '-nostdin', '-loglevel', 'error', '-y']
subprocess.run(q + ['-f', 'lavfi', '-i', 'sine=duration=1', os.path.join(base, 't.mp3')], check=True)
subprocess.run(q + ['-f', 'lavfi', '-i', 'sine=duration=1', '-c:a', 'aac', os.path.join(base, 't.m4a')], check=True)
subprocess.run(q + ['-f', 'lavfi', '-i', 'testsrc=s=640x480', '-frames:v', '1', os.path.join(base, 'p.jpg')], check=True)
subprocess.run(q + ['-f', 'lavfi', '-i', 'testsrc2=s=300x300', '-frames:v', '1', os.path.join(base, 'c.jpg')], check=True)
subprocess.run(q + ['-f', 'lavfi', '-i', 'testsrc=s=320x240:d=1', '-f', 'lavfi', '-i', 'sine=duration=1', '-pix_fmt',
                    'yuv420p', '-c:a', 'aac', '-shortest', os.path.join(base, 'v.mp4')], check=True)
cover = open(os.path.join(base, 'c.jpg'), 'rb').read()
# Music: three albums of MP3 and one of M4A per artist, a third of the albums with their cover.
for a in range(50 * scale):
    for b in range(4):
        d = os.path.join(root, 'Music', 'Artist %02d' % a, 'Album %d' % b)
        os.makedirs(d, exist_ok=True)
        genre = ['Rock', 'Jazz', 'Pop'][a % 3]
        covered = all_covers or (a * 4 + b) % 3 == 0
        for t in range(10):
            if b < 3:
                f = os.path.join(d, '%02d Track.mp3' % t)
                shutil.copyfile(os.path.join(base, 't.mp3'), f)
                tag = ID3()
                tag.add(TIT2(encoding=3, text='Track %d' % t)); tag.add(TPE1(encoding=3, text='Artist %02d' % a))
                tag.add(TALB(encoding=3, text='Album %d' % b)); tag.add(TRCK(encoding=3, text=str(t + 1)))
                tag.add(TCON(encoding=3, text=genre))
                if covered:
                    tag.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='Cover', data=cover))
                tag.save(f)
            else:
                f = os.path.join(d, '%02d Track.m4a' % t)
                shutil.copyfile(os.path.join(base, 't.m4a'), f)
                tag = MP4(f)
                tag['\xa9nam'] = 'Track %d' % t; tag['\xa9ART'] = 'Artist %02d' % a; tag['\xa9alb'] = 'Album %d' % b
                tag['trkn'] = [(t + 1, 10)]; tag['\xa9gen'] = genre
                if covered:
                    tag['covr'] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
                tag.save()
# Photos with a camera's Exif.
for y in range(8 * scale):
    d = os.path.join(root, 'Pictures', str(2010 + y % 8) + ('' if y < 8 else ' %d' % (y // 8)))
    os.makedirs(d, exist_ok=True)
    for i in range(100):
        shutil.copyfile(os.path.join(base, 'p.jpg'), os.path.join(d, 'IMG_%04d.jpg' % i))
    subprocess.run(['exiftool', '-q', '-overwrite_original', '-Make=Bench', '-Model=Camera 1', '-Orientation#=1',
                    '-Artist=Bench', '-DateTimeOriginal=%d:06:01 12:00:00' % (2010 + y % 8), '-GPSLatitude=35.6',
                    '-GPSLatitudeRef=N', '-GPSLongitude=139.7', '-GPSLongitudeRef=E', d], check=True)
# Videos with sound.
for s in range(10 * scale):
    d = os.path.join(root, 'Videos', 'Set %d' % s)
    os.makedirs(d, exist_ok=True)
    for i in range(20):
        shutil.copyfile(os.path.join(base, 'v.mp4'), os.path.join(d, 'clip%02d.mp4' % i))
shutil.rmtree(base)
)";

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The files the scan registers as music, photos or videos, sorted as the scan sorts them.
long CountMediaFiles(const fs::path& tree) {
  long count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    const XpPath path(XpStringFromUtf8StdString(entry.path().string()), XP_PATH_KIND_FILE);
    switch (ZofClassifyFileByExtension(kZofRequestMusic | kZofRequestPhoto | kZofRequestVideo, path)) {
      case ZofContentKindMusicFile:
      case ZofContentKindPhotoFile:
      case ZofContentKindVideoFile: ++count; break;
      default: break;
    }
  }
  return count;
}

struct Figures {
  double filesPerSecond = 0;
  double peakMb = 0;
  double rescanMs = 0;  // the best unchanged rescan; ours only
  bool ok = false;
};

// One fresh scan and the unchanged rescans, in a child process of their own so that each run's
// peak memory is its own.
Figures RunOurs(const fs::path& tree, const fs::path& database, long media, int rescans) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    close(channel[0]);
    fs::remove(database);
    double scanSeconds = 0;
    std::vector<double> rescanMs;
    XpResult scanResult = XP_S_OK;
    XpResult rescanResult = XP_S_OK;
    long scanPeak = 0;
    {
      // From the start of the program's set-up, as MiniDLNA's time runs from its start.
      const auto start = Clock::now();
      BenchApplication application(tree, database);
      scanResult = application.Run(new ZovCommandUpdateFolder(false));
      scanSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      scanPeak = PeakKilobytes();
      for (int i = 0; i < rescans && rescanResult == XP_S_OK; ++i) {
        const auto again = Clock::now();
        rescanResult = application.Run(new ZovCommandUpdateFolder(false));
        rescanMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - again).count());
      }
    }
    const std::string registered = Query(database,
                                         "SELECT (SELECT count(*) FROM music) + (SELECT count(*) FROM photos) + "
                                         "(SELECT count(*) FROM videos)");
    std::printf("Quillon:   %s of %ld media files registered in %.2f s = %.0f files/s, peak %.1f MB (result %#x)\n",
                registered.c_str(), media, scanSeconds, std::atof(registered.c_str()) / scanSeconds, scanPeak / 1024.0,
                scanResult);
    std::string times;
    for (double ms : rescanMs) times += (times.empty() ? "" : ", ") + std::to_string(static_cast<int>(ms + 0.5));
    const double best = *std::min_element(rescanMs.begin(), rescanMs.end());
    std::printf("Quillon:   rescan with nothing changed, best of %zu: %.1f ms (each: %s ms; result %#x)\n",
                rescanMs.size(), best, times.c_str(), rescanResult);
    std::fflush(stdout);
    const Figures figures{std::atof(registered.c_str()) / scanSeconds, scanPeak / 1024.0, best,
                          scanResult == XP_S_OK && rescanResult == XP_S_OK};
    const ssize_t wrote = write(channel[1], &figures, sizeof figures);
    _exit(wrote == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  close(channel[1]);
  Figures figures;
  if (read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = Figures{};
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return figures;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min-max)" of one figure over the runs.
std::string Spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char text[128];
  const std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

const char kUsage[] =
    "usage: ScanBench [media folder] [database file] [--keep] [--rescans N] [--runs N] [--files N] "
    "[--all-covers]\n";

}  // namespace

int main(int argc, char** argv) {
  fs::path tree;
  fs::path database;
  bool keep = false;
  int rescans = 3;
  int runs = 1;
  int scale = 1;
  bool allCovers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (argument == "--keep") {
      keep = true;
    } else if (argument == "--rescans" && i + 1 < argc) {
      rescans = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--files" && i + 1 < argc) {
      scale = std::max(1, (std::atoi(argv[++i]) + 1500) / 3000);
    } else if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--all-covers") {
      allCovers = true;
    } else if (argument.rfind("-", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n%s", argument.c_str(), kUsage);
      return 2;
    } else if (tree.empty()) {
      tree = argument;
    } else {
      database = argument;
    }
  }
  std::error_code missing;
  if (!tree.empty() && !fs::is_directory(tree, missing)) {
    std::fprintf(stderr, "not a folder: %s\n%s", tree.c_str(), kUsage);
    return 2;
  }
  // In $TMPDIR when set, e.g. a tmpfs on a machine whose disk other jobs keep busy.
  std::error_code noTemp;
  std::string pattern = (fs::temp_directory_path(noTemp) / "qln-scan-bench-XXXXXX").string();
  const fs::path work = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path(noTemp);
  if (tree.empty()) {
    tree = work / "tree";
    fs::create_directories(tree);
    std::ofstream(work / "make.py") << kMakeTree;
    std::printf("Generating %d media files in %s (%s) ...\n", 3000 * scale, tree.c_str(),
                allCovers ? "every song with its album's cover" : "a third of the albums with covers");
    // The system's Python is the one that Debian's python3-mutagen belongs to.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (RunProgram({python, (work / "make.py").string(), tree.string(), std::to_string(scale),
                    allCovers ? "all-covers" : "mixed"}) != 0) {
      std::fprintf(stderr, "could not generate the tree (ffmpeg, python3-mutagen, exiftool)\n");
      std::error_code ignored;
      fs::remove_all(work, ignored);
      return 2;
    }
  }
  if (database.empty()) database = work / "QLN.db";
  const long media = CountMediaFiles(tree);
  // Interleaved: each run scans with both, the order swapping from one run to the next.
  std::vector<double> ourRates, ourPeaks, rescanMs, theirRates, theirPeaks, ratios;
  bool ok = true;
  for (int run = 0; run < runs; ++run) {
    if (runs > 1) std::printf("run %d of %d\n", run + 1, runs);
    Figures ours, theirs;
    for (int side = 0; side < 2; ++side) {
      // Each side starts with nothing of the other left to write back.
      ::sync();
      if ((side == 0) == (run % 2 == 0)) {
        ours = RunOurs(tree, database, media, rescans);
      } else {
        const qlnbench::MiniDlnaFigures anchor = qlnbench::RunMiniDlna(tree, work);
        theirs = {anchor.filesPerSecond, anchor.peakMb, 0, anchor.ok};
      }
    }
    ok = ok && ours.ok;
    ourRates.push_back(ours.filesPerSecond);
    ourPeaks.push_back(ours.peakMb);
    rescanMs.push_back(ours.rescanMs);
    if (theirs.filesPerSecond > 0) {
      theirRates.push_back(theirs.filesPerSecond);
      theirPeaks.push_back(theirs.peakMb);
      ratios.push_back(ours.filesPerSecond / theirs.filesPerSecond);
    }
  }
  std::printf("\n%ld media files, %d run(s), medians (min-max):\n", media, runs);
  std::printf("Quillon:   %s files/s, peak %s MB, unchanged rescan %s ms\n", Spread(ourRates, "%.0f").c_str(),
              Spread(ourPeaks, "%.1f").c_str(), Spread(rescanMs, "%.1f").c_str());
  if (!ratios.empty()) {
    std::printf("MiniDLNA:  %s files/s, peak %s MB\n", Spread(theirRates, "%.0f").c_str(),
                Spread(theirPeaks, "%.1f").c_str());
    std::printf("ratio:     %s times MiniDLNA's rate (goal >= 5)\n", Spread(ratios, "%.2f").c_str());
  }
  if (keep) {
    std::printf("Database kept: %s\n", database.c_str());
  } else {
    fs::remove(database);
    fs::remove(database.string() + "-wal");
    fs::remove(database.string() + "-shm");
  }
  std::error_code ignored;
  if (!keep) fs::remove_all(work, ignored);
  // As every benchmark: 0 goal met, 1 goal missed, 2 nothing measured.
  if (!ok || ratios.empty()) return 2;
  return Median(ratios) >= 5 ? 0 : 1;
}
