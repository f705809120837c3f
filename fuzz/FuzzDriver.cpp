// Runs a fuzz target's entry once for every input named on the command line, without libFuzzer,
// so the seed corpora and the regression files run in the normal and the sanitizer test builds.
//   fuzz_<name>_replay [path | @list]...
// A path is a file or a folder (read recursively, missing folders skipped). "@list" names a file
// of patterns relative to the shared test data folder, one a line ('#' starts a comment); they
// are skipped with a message when that folder is absent.

#include <glob.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

void AddPath(const fs::path& path, std::vector<fs::path>* inputs) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
  } else if (fs::is_regular_file(path, error)) {
    inputs->push_back(path);
  }
}

bool AddList(const fs::path& list, std::vector<fs::path>* inputs) {
  const fs::path base = fs::path(QLN_TESTDATA_DIR);
  std::ifstream in(list);
  if (!in) {
    std::fprintf(stderr, "cannot read the seed list %s\n", list.c_str());
    return false;
  }
  if (!fs::is_directory(base)) {
    std::printf("shared test data absent (%s): %s skipped\n", base.c_str(), list.c_str());
    return true;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    glob_t matches{};
    if (glob((base / line).c_str(), 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) AddPath(matches.gl_pathv[i], inputs);
    }
    globfree(&matches);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (!argument.empty() && argument[0] == '@') {
      if (!AddList(argument.substr(1), &inputs)) return 2;
    } else {
      AddPath(argument, &inputs);
    }
  }
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A fresh heap block of the exact size, so reads past the end show under the sanitizers.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    uint8_t* data = copy.empty() ? nullptr : new uint8_t[copy.size()];
    std::copy(copy.begin(), copy.end(), data);
    LLVMFuzzerTestOneInput(data, copy.size());
    delete[] data;
  }
  std::printf("%zu inputs run\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
