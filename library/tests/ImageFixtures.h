/*
 * Builds a shared set of sample pictures, valid and damaged, and hands tests their paths. The
 * first call to Get runs the constructor, which either adopts a finished set or has Make produce
 * one through shell commands and then publishes it. Ready reports the outcome, so tests check it
 * before using Path.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Pictures made with ffmpeg once per build folder (CTest runs every test in a process of its own):
// made in a private folder, then renamed into place, so that parallel runs never see half a set.
class ImageFixtures {
 public:
  static const ImageFixtures& Get() {
    static ImageFixtures fixtures;
    return fixtures;
  }
  bool Ready() const { return ready_; }
  std::string Path(const char* name) const { return (folder_ / name).string(); }
  const std::filesystem::path& Folder() const { return folder_; }

  // Runs a shell command line (fixed texts only); true on exit status 0.
  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  // The output of a command line.
  static std::string Output(const std::string& command) {
    std::string text;
    // The exit status is dropped: a command that fails or cannot start simply yields whatever it
    // printed, often an empty string.
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
      pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // "width height quality" as ImageMagick reads the file.
  static std::string Identify(const std::string& path) { return Output("identify -format '%w %h %Q' '" + path + "'"); }

 private:
  ImageFixtures() {
    const std::filesystem::path final = std::filesystem::path(QLN_BIN_DIR).parent_path() / "tests" / "library-images";
    // The marker file vouches for the set, so later processes skip the generation.
    if (std::filesystem::exists(final / "complete")) {
      folder_ = final;
      ready_ = true;
      return;
    }
    std::filesystem::create_directories(final.parent_path());
    // A sibling of the final folder keeps the rename within one file system.
    std::string pattern = (final.parent_path() / "library-images-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    Make();
    std::error_code error;
    if (ready_) {
      // Written before the rename, so the marker arrives together with the pictures.
      std::ofstream(folder_ / "complete") << "1";
      std::filesystem::rename(folder_, final, error);
    }
    // Renaming onto another process's filled folder fails; this copy is then deleted and the
    // marker check below accepts the winner's set.
    if (!ready_ || error) std::filesystem::remove_all(folder_, error);
    folder_ = final;
    ready_ = std::filesystem::exists(final / "complete");
  }

  void Make() {
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
    // The chain stops at the first failing command, leaving ready_ false. Path still points into
    // the private folder here.
    ready_ = Run("command -v ffmpeg") && Run("command -v identify") &&
             Run(ff + "-f lavfi -i testsrc=size=640x480 -frames:v 1 '" + Path("photo.jpg") + "'") &&
             Run(ff + "-f lavfi -i testsrc=size=4000x3000 -frames:v 1 -q:v 3 '" + Path("camera.jpg") + "'") &&
             Run(ff + "-f lavfi -i color=c=red@0.5:size=300x200,format=rgba -frames:v 1 '" + Path("alpha.png") + "'") &&
             Run(ff + "-f lavfi -i testsrc=size=120x90 -frames:v 1 '" + Path("anim.gif") + "'") &&
             Run(ff + "-f lavfi -i testsrc=size=64x48 -frames:v 1 -pix_fmt bgr24 '" + Path("pic.bmp") + "'") &&
             Run(ff + "-f lavfi -i testsrc=size=1x1000 -frames:v 1 '" + Path("tall.png") + "'") &&
             Run(ff + "-f lavfi -i color=c=gray:size=2000x2000,noise=alls=100:allf=t -frames:v 1 '" +
                 Path("noise.png") + "'");
    if (!ready_) return;
    // The length 26 counts 4 header bytes, 21 characters of text and the closing null.
    std::ofstream(Path("corrupt.jpg"), std::ios::binary) << std::string("\xFF\xD8\xFF\xE0 not really a picture", 26);
    const auto size = std::filesystem::file_size(Path("photo.jpg"));
    std::filesystem::copy_file(Path("photo.jpg"), Path("truncated.jpg"));
    std::filesystem::resize_file(Path("truncated.jpg"), size / 2);
  }

  std::filesystem::path folder_;
  bool ready_ = false;
};

// GTEST_SKIP returns from the enclosing function, so use this directly in the test body; the
// including file must provide GoogleTest.
#define QLN_REQUIRE_IMAGES() \
  if (!ImageFixtures::Get().Ready()) GTEST_SKIP() << "ffmpeg or identify missing"
