/*
 * Replaces the entries of the promoter table with fakes that log their calls and answer as the
 * test dictates. A test creates a FakePromoters, sets Behaviour for an id, runs a request and then
 * reads Log. The log and the behaviours are process-wide, so building a FakePromoters resets both,
 * and destroying it restores the table. The column helpers store pointers to the caller's values
 * and copy nothing.
 */
#pragma once

// Fake promoters and temporary files shared by the engine, builder and analyzer tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MetaGenEngine.h"

namespace metagen_test {

// What a fake promoter does when it runs; set per test.
struct FakeBehaviour {
  uint32_t initCode = 0;
  uint32_t runCode = 0;
  uint32_t termCode = 0;
  // When set, it runs first and can emit rows; a non-zero return replaces runCode.
  std::function<uint32_t(MetaGenContext*, MetaGenEmitRow, MetaGenFileRecord*)> onRun;
};

struct FakeLog {
  std::vector<std::string> calls;  // "init 9", "run 9", "term 9"
};

// A static inside an inline function is one object for the whole program, so all source files that
// include this header share the log.
inline FakeLog& Log() {
  static FakeLog log;
  return log;
}

inline FakeBehaviour& Behaviour(uint32_t id) {
  static FakeBehaviour behaviours[16];
  // Ids 3 to 11 each get a slot of their own; ids that differ by 16, such as 3 and 19, would share
  // one.
  return behaviours[id % 16];
}

// The table holds plain function pointers without a slot for state, so the id is built into the
// type and each id gets its own three functions.
template <uint32_t Id>
struct FakePromoter {
  static uint32_t Init(MetaGenContext*, MetaGenFileRecord*) {
    Log().calls.push_back("init " + std::to_string(Id));
    return Behaviour(Id).initCode;
  }
  static uint32_t Run(MetaGenContext* context, MetaGenCancelPoll, MetaGenEmitRow emit, MetaGenFileRecord* file) {
    Log().calls.push_back("run " + std::to_string(Id));
    if (Behaviour(Id).onRun) {
      uint32_t code = Behaviour(Id).onRun(context, emit, file);
      if (code != 0) return code;
    }
    return Behaviour(Id).runCode;
  }
  static uint32_t Term(MetaGenContext*, MetaGenFileRecord*) {
    Log().calls.push_back("term " + std::to_string(Id));
    return Behaviour(Id).termCode;
  }
  static constexpr MetaGenPromoterEntry kEntry = {Init, Run, Term};
};

// Registers a fake promoter for every row, and puts the table back afterwards.
class FakePromoters {
 public:
  FakePromoters() {
    // Saving has to come before Install, or the fakes themselves would be put back at the end. The
    // destructor restores by position, so the table must keep its order and size.
    for (const MetaGenPromoterDescriptor& row : MetaGenGetPromoterTable()) saved_.push_back(row.entry);
    Install();
    Log().calls.clear();
    for (uint32_t id = 0; id < 16; ++id) Behaviour(id) = FakeBehaviour();
  }
  ~FakePromoters() {
    size_t i = 0;
    for (MetaGenPromoterDescriptor& row : MetaGenGetPromoterTable()) row.entry = saved_[i++];
    for (uint32_t id = 0; id < 16; ++id) Behaviour(id) = FakeBehaviour();
  }
  FakePromoters(const FakePromoters&) = delete;
  FakePromoters& operator=(const FakePromoters&) = delete;
  // Puts the fakes back after Initialize has connected the built-in promoters.
  void Install() {
    Register<3>();
    Register<4>();
    Register<5>();
    Register<6>();
    Register<7>();
    Register<8>();
    Register<9>();
    Register<10>();
    Register<11>();
  }

 private:
  template <uint32_t Id>
  void Register() {
    MetaGenRegisterPromoter(Id, &FakePromoter<Id>::kEntry);
  }
  std::vector<const MetaGenPromoterEntry*> saved_;
};

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char pattern[] = "/tmp/metagen-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string Make(const std::string& name, const std::string& content = "data") const {
    std::string full = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string path_;
};

// The column points into text, which must outlive the emit call; a string literal would make a
// temporary that dies too early. The size leaves out the NUL, so "Song" has 4.
inline MetaGenColumn TextColumn(const char* name, const std::string& text) {
  return MetaGenColumn{0, METAGEN_VALUE_TEXT, name, text.data(), static_cast<uint32_t>(text.size())};
}

template <typename T>
MetaGenColumn IntColumn(const char* name, const T& value) {
  // The size comes from the argument's type, so an int32_t sends 4 bytes, and the variable must
  // stay alive until emit returns.
  return MetaGenColumn{0, METAGEN_VALUE_INTEGER, name, &value, sizeof(T)};
}

}  // namespace metagen_test
