#pragma once

// The end-to-end world: private folders and network, a generated media library, the real core
// with a handler in place of the tray, and the simulated console that talks to it.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleWorld.h"
#include "SimConsole.h"
#include "SimConsoleDiscovery.h"
#include "SimConsoleRequests.h"
#include "ZovEventDispatcher.h"

class ZovApplication;
class ZovStateMachine;
class ZovStateMachineServices;

namespace e2e {

namespace fs = std::filesystem;
using consoleworld::Capture;
using consoleworld::Quote;
using consoleworld::Shell;
using consoleworld::Words;

// The port of discovery and of the request server.
constexpr std::uint16_t kWirelessPort = 9309;

// Moves the process into a network namespace of its own with loopback up; false (with the
// reason) when the system does not allow it. Call before any thread starts.
bool EnterPrivateNetwork(std::string* why);
// True when the process runs in the namespace EnterPrivateNetwork made.
bool InPrivateNetwork();
// Empty when the wireless port can be taken here, else why not.
std::string WirelessPortProblem();
// A benchmark program's start: its own network namespace when one can be made (else the shared
// network, said on standard error under `program`'s name); false, said the same way, when the
// wireless port cannot be taken. Call before any thread starts.
bool EnterBenchNetwork(const char* program);

// A temporary home with its XDG folders, set in the environment for this process and its
// children; removed with everything in it at the end.
class Folders {
 public:
  explicit Folders(const std::string& tag);
  ~Folders();
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  fs::path top, home, config, data, runtime, music, pictures, videos, documents;
  // The program's own data folder (database and log).
  fs::path ProgramData() const { return data / "Vorn/Quillon"; }
  fs::path Database() const { return ProgramData() / "QLN.db"; }
  fs::path Log() const { return ProgramData() / "QLN.LOG"; }
};

// The generated media library: a song with tags and cover art, a photo with Exif, videos (one
// with a side-car picture), a playlist; `manySongs` plain songs in Music/Many for paged browsing.
struct Library {
  fs::path song;   // Music/Album/01 Morning.mp3, title "Morning Light"
  fs::path photo;  // Pictures/Trip/beach.jpg with Exif
  fs::path video;  // Videos/clip.mp4
  fs::path big;    // Videos/big.mp4 for the copy to the console
  fs::path many;   // Music/Many
  int manySongs = 0;
};
// Empty on success, else what failed. `bigBytes` of the big video's content.
std::string MakeLibrary(const Folders& folders, int manySongs, std::uint64_t bigBytes, Library* library);
// A test's world: the port check, then folders named `name` (made into *folders) with their library.
// Empty when both are ready, else why the test cannot run here.
std::string MakeWorld(const char* name, int manySongs, std::uint64_t bigBytes, std::unique_ptr<Folders>* folders,
                      Library* library);

// The program's log with its UTF-16 code units narrowed (it holds ASCII here).
std::string LogText(const fs::path& log);
// A whole file as it stands; what was read before a read failed, empty when it cannot be opened.
std::string ReadText(const fs::path& file);

// A process whose parent is a given one, as /proc shows it.
struct ChildProcess {
  pid_t pid = 0;
  std::string name;
  char state = 0;  // 'R', 'S', 'Z' (ended, not yet collected)...
};
std::vector<ChildProcess> ChildProcesses(pid_t parent);

// SHA-256 of a file by sha256sum, lower-case hex; empty when unreadable.
std::string FileSha256(const fs::path& file);
// SHA-256 of streamed bytes, lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* data, std::size_t size);
  std::string Hex();

 private:
  void* context_;
};
// SHA-256 of the simulated console's pattern content of `size` bytes.
std::string PatternSha256(std::uint64_t size);

// sqlite3's output for one statement on a database file, trailing newlines cut.
std::string Sqlite(const fs::path& database, const std::string& sql);

// The core's events as the tray would see them: it answers the questions yes and keeps the PIN.
class EventLog : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override;
  // The PIN of the next show-PIN event, waiting up to `timeoutMs`; empty when none came.
  std::string WaitPin(int timeoutMs);
  bool WaitEvent(ZovEventId code, int timeoutMs);
  int Count(ZovEventId code);
  std::vector<int> Codes();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> codes_;
  std::string pin_;
};

// The real core started as the program starts it, with the connection state machine and an
// event log in place of the tray.
class Core {
 public:
  // `wireless` stores the setting that the wireless introduction would store.
  explicit Core(bool wireless = true);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ZovApplication& Application() { return *application_; }
  EventLog& Events() { return events_; }
  std::string StateName();
  // Waits until the state machine's state is `name`.
  bool WaitState(const std::string& name, int timeoutMs);
  // Waits until the state machine idles, waiting for a console.
  bool WaitReady(int timeoutMs);
  // Holds the next device arrival the device watch reports before the core hears of it, until
  // released: a console's connect kept between its announcement and the connect it asks for.
  void HoldNextArrival();
  bool WaitArrivalHeld(int timeoutMs);
  void ReleaseArrival();
  // The network service switched as the settings sheet switches it; the state machine carries it
  // out on its own thread.
  void SwitchWireless(bool on);
  // A network console linked, listed by the device list, or the state machine connecting or
  // serving one.
  bool NetworkConsoleLinked();

 private:
  class DeviceRelay;
  ZovApplication* application_ = nullptr;
  EventLog events_;
  std::unique_ptr<DeviceRelay> relay_;
  // Closes each settings sheet the core asks for, as a user who keeps the folders does.
  std::thread settingsCloser_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ZovStateMachineServices> services_;
  std::unique_ptr<ZovStateMachine> machine_;
};

// Waits until `done` holds, polling; false after `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);
// The request server takes no connection: the network service is off (or its stop under way).
bool RequestServerGone();

// The console's side of a session: the MTP/IP responder with the request script and the
// information-exchange answers installed; the capability document it received is kept.
class ConsoleSide {
 public:
  explicit ConsoleSide(qlnsim::SimConsole& responder);
  // The responder's handlers use this side and its script: it stops serving before they go.
  ~ConsoleSide();
  ConsoleSide(const ConsoleSide&) = delete;
  ConsoleSide& operator=(const ConsoleSide&) = delete;
  qlnsim::SimConsole& Responder() { return responder_; }
  consoleworld::ConsoleScript& Script() { return script_; }
  // Raises a console event with a fresh request id and waits for its report ({id, response, ...}).
  std::vector<std::uint32_t> Request(std::uint16_t event, std::vector<std::uint32_t> extra = {},
                                     std::vector<std::uint8_t> data = {}, std::uint32_t* requestId = nullptr,
                                     int timeoutMs = 20000,
                                     std::chrono::steady_clock::time_point* reportedAt = nullptr);
  std::uint32_t NextRequestId() { return ++requestIds_; }
  // The capability document the PC sent (after its length word); empty before.
  std::string CapabilityDocument();
  // The PC's host status word(s) sent so far.
  std::vector<std::uint32_t> HostStatuses();
  // Waits until the last host status is "connected": a PC still building its database says
  // "constructing" first, answers busy, and forgets the account it was told until then.
  bool WaitHostConnected(int timeoutMs);
  // Waits for the first host status; `at` receives the moment it came in.
  bool WaitFirstHostStatus(int timeoutMs, std::chrono::steady_clock::time_point* at);
  // Data the console serves for a request operation (0x953D search, 0x9534 treat, ...).
  void ServeRequest(std::uint16_t code, std::vector<std::uint8_t> data);
  // The data phases the PC sent with one operation code (thumbnails, downloads).
  std::vector<std::vector<std::uint8_t>> Received(std::uint16_t code);

 private:
  qlnsim::SimConsole& responder_;
  consoleworld::ConsoleScript script_;
  std::mutex lock_;
  std::string capability_;
  std::vector<std::uint32_t> statuses_;
  std::chrono::steady_clock::time_point firstStatusAt_;
  std::condition_variable statusCame_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> served_;
  std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> received_;
  std::uint32_t requestIds_ = 1000;
};

// One element of an objectMetadata document: its handle, index and attributes.
struct DocElement {
  std::string tag;
  std::map<std::string, std::string> attributes;
};
std::vector<DocElement> ParseMetadataDocument(const std::string& document);

// Discovery and registration with the PIN read where the PC shows it; the console's request link is
// left open. Empty when both went through, else the step that failed.
std::string Pair(const std::function<std::string()>& pinShown, qlnsim::WirelessConsole& console);
// Discovery, registration with the PIN of the show-PIN event, CONNECT and STANDBY, then the
// information exchange up to the "connected" host status; empty when all went through, else the step that failed.
std::string PairAndConnect(Core& core, qlnsim::WirelessConsole& console, ConsoleSide& side);
// The same with the PIN read where the PC shows it (`pinShown`), for the program run as a process.
std::string PairAndConnect(const std::function<std::string()>& pinShown, qlnsim::WirelessConsole& console,
                           ConsoleSide& side);
// The console names its account (setting information); false when refused.
bool SetAccount(ConsoleSide& side, const std::string& account);
// Waits until the database holds a row for `file` (the folder scan reached it).
bool WaitRegistered(const Folders& folders, const fs::path& file, int timeoutMs);

// The console's identity and responder options for one simulated console.
qlnsim::ConsoleIdentity ConsoleNamed(int number);
qlnsim::ConsoleIdentity ConsoleWithId(const std::string& id, const std::string& name, const std::string& mac);
// The `n`th spelling of a console's `id` (bit i upper-cases its i-th letter).
std::string Spelling(const std::string& id, std::uint32_t n);
qlnsim::SimConsole::Options ResponderOptions();
// The descriptors a process holds open; 0 when they cannot be read.
std::size_t OpenDescriptors(pid_t pid);

}  // namespace e2e

namespace e2e {

// A loopback HTTP server that answers every GET with one body (HEAD with its headers).
class HttpServer {
 public:
  explicit HttpServer(std::string body);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  std::uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;
  int Requests() const { return requests_.load(); }

 private:
  void Run();
  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace e2e

namespace e2e {

// Session steps that the network and the USB session share.

// The console's content of an object that stops at a byte offset until released (at most a
// minute); its source may outlive the step that made it.
class HeldContent {
 public:
  explicit HeldContent(std::uint64_t stopAt);
  ~HeldContent();  // releases
  HeldContent(const HeldContent&) = delete;
  HeldContent& operator=(const HeldContent&) = delete;
  qlnsim::Source Source() const;
  bool WaitReached(int timeoutMs);
  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t stop_;
};
// The files of that name below a folder, outside the transfer folders ('.' or '_' names).
std::vector<fs::path> FilesNamed(const fs::path& folder, const std::string& name);

// Browses one handle in pages of `page`; the elements in order (each page's response kept).
std::vector<DocElement> BrowseAll(ConsoleSide& side, std::uint32_t handle, std::uint32_t page,
                                  std::vector<std::uint32_t>* responses = nullptr);
// The handle the console learns for a path below a root (object status); 0 when refused.
std::uint32_t HandleOf(ConsoleSide& side, std::uint32_t root, const std::string& path);
// HandleOf asked again until the path is registered, less and less often: every request aborts a
// running folder update, which starts again only once the console is quiet. 0 after `timeoutMs`.
std::uint32_t AwaitHandleOf(ConsoleSide& side, std::uint32_t root, const std::string& path, int timeoutMs);
// Copy PC -> console of the video root's `name` (the file `file`): the report is a success and
// the console received the file's bytes. Fatal failures end the step.
void CheckCopyToConsole(ConsoleSide& side, const std::string& name, const fs::path& file);
// Copy console -> PC of `size` bytes into the photo folder: held at half, there is no file under
// its name and no database row; once done the file's SHA-256 is the content's and its row follows.
void CheckCopyFromConsole(ConsoleSide& side, const Folders& folders, std::uint64_t size);
// Save data on the PC as an earlier backup left it: `folder` with a parameter file written by the
// metadata library's writer and `dataBytes` of the console's pattern in DATA.BIN. Empty on
// success, else what failed.
std::string MakeSaveData(const fs::path& folder, const std::string& title, std::size_t dataBytes);
// Every file below `folder`, by its path relative to it, with its SHA-256.
std::map<std::string, std::string> TreeSha256(const fs::path& folder);

}  // namespace e2e

namespace e2e {

// The program's own run as a user left it: no display and no buses, `console` paired in an earlier
// run and the network service turned on. Empty on success, else what failed.
std::string PrepareHeadlessRun(const Folders& folders, const qlnsim::ConsoleIdentity& console);
// utime + stime of a /proc stat line (fields 14 and 15, counted after the name's closing parenthesis).
std::uint64_t CpuTicksOf(const std::string& stat);
// Registers a console for network connections in the user's registry store; empty on success.
std::string RegisterConsole(const qlnsim::ConsoleIdentity& console);

// The built QLN of `folder` run as a program of its own, its standard error in `errors`; with a
// file limit, started under that open-file limit, soft and hard (as a desktop session's programs
// start under its soft limit, to which QLN's hard limit is lowered here).
// Ended (SIGTERM, then SIGKILL after two minutes) with the object.
class QlnProgram {
 public:
  QlnProgram(const fs::path& folder, const fs::path& errors, rlim_t fileLimit = 0);
  ~QlnProgram();
  QlnProgram(const QlnProgram&) = delete;
  QlnProgram& operator=(const QlnProgram&) = delete;
  pid_t Pid() const { return pid_; }
  bool Running() const;
  // Waits until it answers `console`'s search; false when it ended first or did not answer in time.
  bool WaitAnswering(const qlnsim::ConsoleIdentity& console, int timeoutMs) const;
  // Ends it now as the object's end does; the milliseconds from SIGTERM to its exit, -1 when it was
  // killed after two minutes.
  double End();

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
