/*
 * Builds the isolated surroundings in which end-to-end tests run the application, and plays the
 * console opposite it. A test makes a Folders first, as that sets the environment the application
 * reads, fills it through MakeLibrary, then starts the application in-process as Core or as a
 * child process as QlnProgram. ConsoleSide scripts the responder's answers and records what the
 * host sends, behind its own lock. Setup helpers return a problem as text, empty on success, while
 * the CheckCopy functions use gtest assertions directly.
 */
#include "E2eWorld.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "MtpManager.h"
#include "RequestTestUtil.h"
#include "ZovApplication.h"
#include "ZovStateMachine.h"
#include "ZovStateMachineServices.h"
#include "ZovTaskBufferUtility.h"

// The spawn calls pass this array on, so a child sees what Folders and PrepareHeadlessRun have
// set.
extern char** environ;

namespace e2e {

namespace {

// Set only once the namespace and its loopback are both ready.
bool privateNetwork = false;

// Tries a real bind on all interfaces and gives the port back at once, so the answer holds only
// for that moment. A socket that cannot be made counts as a port that cannot be bound.
bool CanBind(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Without this a TCP port whose old connections linger in TIME_WAIT would count as taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

void SetEnv(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

}  // namespace

// Moves the calling thread into a network namespace of its own. Threads and child processes it
// starts later inherit it, while threads already running stay behind, so this belongs before any
// of them. On false, why holds the reason.
bool EnterPrivateNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace of our own: ") + std::strerror(errno);
    return false;
  }
  // A new namespace starts with its loopback down; the socket serves only to carry the ioctl
  // calls.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first and two bits added, so the others are written back unchanged.
  // The chain stops at the first failure, so a failed read is never followed by a write.
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  if (!up) {
    *why = "loopback could not be brought up in the new network namespace";
    return false;
  }
  privateNetwork = true;
  return true;
}

bool InPrivateNetwork() { return privateNetwork; }

// Both TCP and UDP must be free, as the wireless side uses the one port number for both. Empty
// means no problem.
std::string WirelessPortProblem() {
  if (!CanBind(SOCK_STREAM, kWirelessPort) || !CanBind(SOCK_DGRAM, kWirelessPort)) {
    return "port " + std::to_string(kWirelessPort) + " is taken and no private network namespace could be made";
  }
  return {};
}

// A failed namespace is only a warning here: the result depends on the port alone, so a bench
// still runs on the shared network when nothing else holds the port.
bool EnterBenchNetwork(const char* program) {
  std::string why;
  if (!EnterPrivateNetwork(&why)) std::fprintf(stderr, "%s: %s; using the shared network\n", program, why.c_str());
  const std::string port = WirelessPortProblem();
  if (!port.empty()) std::fprintf(stderr, "%s: %s\n", program, port.c_str());
  return port.empty();
}

// Makes the tree, then points HOME and the XDG variables at it. These belong to the whole process
// and stay set after the destructor, so build this before anything that reads them; a second
// Folders redirects them for the first one too.
Folders::Folders(const std::string& tag) {
  char pattern[] = "/tmp/qln-e2e-XXXXXX";
  // mkdtemp writes the chosen name into pattern before the path is built from it. If it fails, a
  // fixed name made from the tag is used, and create_directories accepts one that already exists.
  top = mkdtemp(pattern) ? fs::path(pattern) : fs::temp_directory_path() / ("qln-e2e-" + tag);
  home = top / "home";
  config = home / ".config";
  data = home / ".local/share";
  runtime = top / "run";
  music = home / "Music";
  pictures = home / "Pictures";
  videos = home / "Videos";
  documents = home / "Documents";
  for (const fs::path& folder : {config, data, runtime, music, pictures, videos, documents}) {
    fs::create_directories(folder);
  }
  // The XDG rules want a runtime folder that only its owner can enter.
  fs::permissions(runtime, fs::perms::owner_all);
  // $HOME is written literally, for the reader of the file to expand. The temporary stream closes
  // at the end of the statement, so the file is complete from there on.
  std::ofstream(config / "user-dirs.dirs")
      << "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  SetEnv("HOME", home);
  SetEnv("XDG_CONFIG_HOME", config);
  SetEnv("XDG_DATA_HOME", data);
  SetEnv("XDG_RUNTIME_DIR", runtime);
  unsetenv("XDG_CONFIG_DIRS");
  // The program's texts in English, whatever the machine's language: the screen reader reads them.
  setenv("LANG", "C", 1);
  // These two outrank LANG for messages, so either one left set would undo the line above.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // The crash guard's page and locks of this run are its own, as tests run side by side.
  setenv("QLN_IPC_SCOPE", ("e2e" + std::to_string(getpid()) + "-" + tag).c_str(), 1);
}

// The log is printed before the folders are removed. QLN_E2E_KEEP keeps them when it is set at
// all, whatever its value.
Folders::~Folders() {
  // A failed run leaves the program's own account of it, which CI shows beside the failure.
  if (::testing::Test::HasFailure()) {
    const std::string log = LogText(Log());
    // A log of 10000 bytes is printed from byte 4000, one of 500 from its start.
    constexpr std::size_t kTail = 6000;
    std::fprintf(stderr, "e2e: the end of %s:\n%s\n", Log().c_str(),
                 log.substr(log.size() > kTail ? log.size() - kTail : 0).c_str());
  }
  if (std::getenv("QLN_E2E_KEEP")) {
    std::fprintf(stderr, "e2e: kept %s\n", top.c_str());
    return;
  }
  // The error_code form reports a failed removal without throwing, and an exception leaving a
  // destructor would end the process.
  std::error_code error;
  fs::remove_all(top, error);
}

// Drops the zero bytes, since printing through %s would stop at the first one.
std::string LogText(const fs::path& log) {
  const std::string bytes = ReadText(log);
  std::string text;
  for (char c : bytes) {
    if (c != '\0') text += c;
  }
  return text;
}

std::string ReadText(const fs::path& file) {
  // Through istream::read, which turns a failing read into a state: a process whose /proc entry is
  // being read may end meanwhile.
  std::ifstream in(file, std::ios::binary);
  std::string text;
  // A short last read sets the fail state but leaves its byte count in gcount, so its bytes are
  // appended before the next read, which gets none, ends the loop. A file of 5000 bytes comes as
  // 4096 and 904. One that cannot be opened gives empty text.
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

// A snapshot of /proc: a process that ends during the walk reads as empty text and is passed over.
std::vector<ChildProcess> ChildProcesses(pid_t parent) {
  std::vector<ChildProcess> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string number = entry.path().filename().string();
    // Only the folders with all-digit names are processes; this also keeps stoi below from meeting
    // other text.
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state parent ..."
    const std::string stat = ReadText(entry.path() / "stat");
    // The name may itself hold spaces and parentheses, so it runs from the first opening one to
    // the last closing one. In "42 (a) b) S 7" the name is "a) b" and the rest starts at "S 7".
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    // substr throws when its start lies past the end, so a line cut off there is skipped first.
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    ChildProcess child;
    pid_t parentPid = 0;
    rest >> child.state >> parentPid;
    if (parentPid != parent) continue;
    child.pid = std::stoi(number);
    child.name = stat.substr(open + 1, close - open - 1);
    found.push_back(child);
  }
  return found;
}

// The port is checked first, so when it is taken no tree is made and folders stays as it was. A
// problem in MakeLibrary comes back with folders already set.
std::string MakeWorld(const char* name, int manySongs, std::uint64_t bigBytes, std::unique_ptr<Folders>* folders,
                      Library* library) {
  std::string problem = WirelessPortProblem();
  if (!problem.empty()) return problem;
  *folders = std::make_unique<Folders>(name);
  return MakeLibrary(**folders, manySongs, bigBytes, library);
}

// Fills the media folders and gives their paths through library. A problem is returned as text
// rather than as a test failure, so a caller can skip on a machine without the tools. The first
// step that fails ends the work and leaves what was made before it.
std::string MakeLibrary(const Folders& folders, int manySongs, std::uint64_t bigBytes, Library* library) {
  // mutagen is looked for with the same /usr/bin/python3 that runs the scripts below, as another
  // python3 on the PATH may have other modules.
  if (!Shell("command -v ffmpeg") || !Shell("command -v exiftool") || !Shell("/usr/bin/python3 -c 'import mutagen'")) {
    return "ffmpeg, exiftool or python3-mutagen is missing";
  }
  library->song = folders.music / "Album/01 Morning.mp3";
  library->photo = folders.pictures / "Trip/beach.jpg";
  library->video = folders.videos / "clip.mp4";
  // Its length is that of the small video plus an 8-byte box header plus bigBytes. The box's size
  // field has 32 bits, so bigBytes above 4294967287 makes the step fail. The filler is random, so
  // its sum differs from run to run and has to be taken from the file itself.
  library->big = folders.videos / "big.mp4";
  library->many = folders.music / "Many";
  library->manySongs = manySongs;
  const fs::path work = folders.top / "work";
  for (const fs::path& folder : {work, library->song.parent_path(), library->photo.parent_path(), library->many}) {
    fs::create_directories(folder);
  }
  const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
  const fs::path cover = work / "cover.jpg";
  const fs::path plain = work / "plain.mp3";
  // The order matters: the tagging step reads the cover and changes the song made before it, and
  // the side-car and the big video are made from the small one.
  struct Step {
    const char* what;
    std::string command;
  } steps[] = {
      {"cover art", ffmpeg + "-f lavfi -i color=c=blue:s=96x96 -frames:v 1 " + Quote(cover.string())},
      {"plain song",
       ffmpeg + "-f lavfi -i sine=frequency=660:duration=0.3 -q:a 9 -map_metadata -1 " + Quote(plain.string())},
      {"tagged song", ffmpeg + "-f lavfi -i sine=frequency=440:duration=1 -q:a 9 " + Quote(library->song.string())},
      {"song tags",
       "/usr/bin/python3 -c " +
           Quote(
               "import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, TALB, TRCK, APIC\nt = ID3()\n"
               "t.add(TIT2(encoding=3, text='Morning Light'))\nt.add(TPE1(encoding=3, text='Kai Aster'))\n"
               "t.add(TALB(encoding=3, text='First Album'))\nt.add(TRCK(encoding=3, text='1'))\n"
               "t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='cover', data=open(sys.argv[2], 'rb').read()))\n"
               "t.save(sys.argv[1])") +
           " " + Quote(library->song.string()) + " " + Quote(cover.string())},
      {"photo", ffmpeg + "-f lavfi -i testsrc=size=320x240 -frames:v 1 " + Quote(library->photo.string())},
      {"photo Exif",
       "exiftool -q -overwrite_original -DateTimeOriginal='2021:07:04 10:11:12' -Make=Vorn "
       "-Model=Cam1 " +
           Quote(library->photo.string())},
      {"video", ffmpeg + "-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v mpeg4 -pix_fmt yuv420p " +
                    Quote(library->video.string())},
      // A camera's side-car picture beside the video.
      {"video side-car", ffmpeg + "-i " + Quote(library->video.string()) + " -frames:v 1 -f image2 -c:v mjpeg " +
                             Quote((folders.videos / "clip.THM").string())},
      // The big video: the small one with a free box of random bytes behind it.
      {"big video", "/usr/bin/python3 -c " +
                        Quote("import os, sys, struct\nsrc, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                              "with open(dst, 'wb') as out:\n    out.write(open(src, 'rb').read())\n"
                              "    out.write(struct.pack('>I', n + 8) + b'free')\n    left = n\n    while left:\n"
                              "        k = min(left, 1 << 20)\n        out.write(os.urandom(k))\n        left -= k") +
                        " " + Quote(library->video.string()) + " " + Quote(library->big.string()) + " " +
                        std::to_string(bigBytes)},
  };
  for (const Step& step : steps) {
    if (!Shell(step.command)) return std::string("could not make the ") + step.what;
  }
  // All copies have the same bytes and differ only in name. Index 7 gives track007.mp3, and the
  // padding keeps name order equal to number order up to 999.
  for (int i = 0; i < manySongs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "track%03d.mp3", i);
    fs::copy_file(plain, library->many / name, fs::copy_options::overwrite_existing);
  }
  // The entries are relative to the music folder, where the playlist itself lies.
  std::ofstream(folders.music / "mix.m3u") << "Album/01 Morning.mp3\nMany/track000.mp3\n";
  return {};
}

// The sum is the first 64 characters that sha256sum prints. A file that cannot be read gives an
// empty string, which matches no real sum.
std::string FileSha256(const fs::path& file) {
  const std::string out = Capture("sha256sum " + Quote(file.string()) + " 2>/dev/null");
  return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

// context_ is untyped, so each method casts it back to EVP_MD_CTX. It is ready for Add from here
// on.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::Add(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

// Finishes the sum, so call it once and after the last Add: the context takes no more data without
// a new init.
std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  std::string hex;
  // Room for two digits and the terminator. The padding keeps the leading zero, so a byte of 10
  // becomes 0a.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The sum of the first size bytes of the pattern, worked out without holding them all in memory. A
// size of 100000 is read as 65536 and 34464 bytes.
std::string PatternSha256(std::uint64_t size) {
  Sha256 sum;
  std::vector<std::uint8_t> block(1 << 16);
  const qlnsim::Source source = qlnsim::PatternSource();
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n =
        source(at, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)));
    // A source that gives nothing would leave the position unchanged and the loop without an end.
    if (n == 0) break;
    sum.Add(block.data(), n);
    at += n;
  }
  return sum.Hex();
}

// Errors are joined to the output, so a failed query returns its message and does not match the
// value a test expects. Trailing newlines are cut, so a count compares as "0" or "1".
std::string Sqlite(const fs::path& database, const std::string& sql) {
  // The program may hold a lock for a moment (a checkpoint, a close): wait for it.
  std::string out = Capture("sqlite3 -cmd '.timeout 10000' " + Quote(database.string()) + " " + Quote(sql) + " 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Keeps every code in order of arrival and drops none, so WaitEvent and Count also see events from
// before they were called.
std::int32_t EventLog::HandleEvent(ZovEventId code, const ZovEventArgs* args) {
  std::lock_guard<std::mutex> guard(lock_);
  codes_.push_back(static_cast<int>(code));
  if (code == ZovEventId::ShowPINCode) {
    // The cast gives null when args is null or of another type, so a pin is taken only from real
    // pin arguments.
    if (const auto* shown = dynamic_cast<const ZovShowPINCodeEventArgs*>(args)) pin_ = shown->pin.ToUtf8();
  }
  changed_.notify_all();
  return 0;
}

// Takes the pin out, so the next call waits for a new one instead of returning the old. When two
// pins arrive before a call, only the later one is left. Empty after a timeout.
std::string EventLog::WaitPin(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !pin_.empty(); });
  std::string pin;
  pin.swap(pin_);
  return pin;
}

// True at once if the code was recorded at any earlier time; compare Count before and after to
// tell a new event from an old one.
bool EventLog::WaitEvent(ZovEventId code, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(codes_.begin(), codes_.end(), static_cast<int>(code)) != codes_.end();
  });
}

int EventLog::Count(ZovEventId code) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(std::count(codes_.begin(), codes_.end(), static_cast<int>(code)));
}

std::vector<int> EventLog::Codes() {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_;
}

// The device watch's reports become the application's events, as the tray relays them.
class Core::DeviceRelay : public IZovWpdWatchDogCallback {
 public:
  explicit DeviceRelay(ZovApplication& application) : application_(application) {}
  ~DeviceRelay() override { Release(); }
  void OnDeviceArrived(const XpString& device) override {
    {
      std::unique_lock<std::mutex> lock(lock_);
      // Only one arrival is held: it moves the state on from Armed, so another one that comes
      // meanwhile passes straight through.
      if (hold_ == Hold::Armed) {
        hold_ = Hold::Holding;
        changed_.notify_all();
        // The wait gives up the lock, so Release can take it and change the state.
        changed_.wait(lock, [&] { return hold_ == Hold::None; });
      }
    }
    // Dispatched after the lock is dropped, so a slow event handler does not block Arm,
    // WaitHolding or Release.
    ZovPortableDeviceNotificationEventArgs args(device);
    application_.DispatchEvent(ZovEventId::PortableDeviceMounted, &args);
  }
  // Removals are passed on at once, even while an arrival is held.
  void OnDeviceRemoved(const XpString& device) override {
    ZovPortableDeviceNotificationEventArgs args(device);
    application_.DispatchEvent(ZovEventId::PortableDeviceUnmounted, &args);
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(lock_);
    hold_ = Hold::Armed;
  }
  // After a timeout the relay stays armed, so a later arrival is still held until Release is
  // called.
  bool WaitHolding(int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hold_ == Hold::Holding; });
  }
  // Also disarms a relay that no arrival has reached yet.
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    hold_ = Hold::None;
    changed_.notify_all();
  }

 private:
  // Arm leads from None to Armed, the next arrival from Armed to Holding, and Release from either
  // back to None. Each change is made under lock_.
  enum class Hold { None, Armed, Holding };
  ZovApplication& application_;
  std::mutex lock_;
  std::condition_variable changed_;
  Hold hold_ = Hold::None;
};

// The order of use is HoldNextArrival, then the arrival, WaitArrivalHeld, whatever is to happen
// meanwhile, and ReleaseArrival.
void Core::HoldNextArrival() { relay_->Arm(); }
bool Core::WaitArrivalHeld(int timeoutMs) { return relay_->WaitHolding(timeoutMs); }
void Core::ReleaseArrival() { relay_->Release(); }

Core::Core(bool wireless) {
  ZovStartApplication();
  application_ = ZovGetCoreApplication();
  if (wireless) {
    application_->GetConfiguration().SetWirelessCopyEnabled(true);
    application_->GetConfiguration().SaveWirelessCopySetting(false);
  }
  application_->AddEventHandler(&events_);
  relay_ = std::make_unique<DeviceRelay>(*application_);
  ZovWpdWatchDog& watchDog = application_->GetWpdWatchDog();
  // Registered before Start, so an arrival reported right at the start reaches the application
  // too.
  watchDog.AddCallback(relay_.get());
  watchDog.SetAttachedMode(true);
  watchDog.Start();
  services_ = std::make_unique<ZovStateMachineServices>(*application_);
  machine_ = std::make_unique<ZovStateMachine>(*services_);
  // Answers each ShowSettings event with ConfigurationChangeEnded, as if the settings had been
  // closed at once. The counter tells how many have been answered: two events within one 20 ms
  // round get their two answers in two rounds.
  settingsCloser_ = std::thread([this] {
    int closed = 0;
    while (!stopping_) {
      if (events_.Count(ZovEventId::ShowSettings) > closed) {
        ++closed;
        application_->DispatchEvent(ZovEventId::ConfigurationChangeEnded, &ZovEmptyEventArgs());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

Core::~Core() {
  // Comes first, so an arrival held in the relay goes on and does not keep its thread blocked
  // while the watch is stopped.
  relay_->Release();
  stopping_ = true;
  // The thread uses application_ and events_, so it has to end before either goes away.
  settingsCloser_.join();
  ZovWpdWatchDog& watchDog = application_->GetWpdWatchDog();
  if (watchDog.IsRunning()) watchDog.Stop();
  watchDog.RemoveCallback(relay_.get());
  // The machine was built on the services and these on the application, so they go in that order,
  // before the shutdown.
  machine_.reset();
  services_.reset();
  application_->RemoveEventHandler(&events_);
  ZovShutdownApplication();
}

std::string Core::StateName() { return machine_->GetStateName().ToUtf8(); }

// The state is polled, so one that lasts less than the pause between two looks can be missed.
bool Core::WaitState(const std::string& name, int timeoutMs) {
  return WaitFor([&] { return StateName() == name; }, timeoutMs);
}

// The state can be Idling while the database is still to be built, so both are asked.
bool Core::WaitReady(int timeoutMs) {
  return WaitFor([&] { return StateName() == "Idling" && !application_->IsDatabaseConstructionPending(); }, timeoutMs);
}

void Core::SwitchWireless(bool on) {
  ZovConfiguration& configuration = application_->GetConfiguration();
  configuration.SetWirelessCopyEnabled(on);
  configuration.CommitChanges(true);
}

// Any one sign is enough: the connected flag, a current device, a listed one or a state on the
// way. So false means that none of them is left. The rfind from position 0 tests for a prefix and
// takes in every state that starts with HandOver_.
bool Core::NetworkConsoleLinked() {
  std::vector<XpString> listed;
  MtpManagerListDeviceIds(&listed);
  const std::string state = StateName();
  // No USB console takes part where this is asked: the connecting states are a network console's.
  const bool connecting = state == "PreparingDatabase" || state == "InformationAcquiring" ||
                          state == "ConnectedByWiFi" || state == "Suspended" || state.rfind("HandOver_", 0) == 0;
  return application_->IsConnectedByWiFi() || !MtpManagerGetCurrent().IsNull() || !listed.empty() || connecting;
}

// Makes a single real connection attempt and does not wait; one that succeeds means the server
// still listens.
bool RequestServerGone() {
  qlnsim::RequestClient client;
  return !client.Connect(kWirelessPort);
}

// The condition is asked before the clock, so it runs at least once even with a timeout of 0. The
// clock is not looked at while done() runs, so a slow condition can go past the limit.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets up the answers to the host's operations. Where there is a data phase it comes before the
// response, and both carry the operation's transaction id. Several handlers capture this, so the
// object must stay in place until the responder has stopped.
ConsoleSide::ConsoleSide(qlnsim::SimConsole& responder) : responder_(responder), script_(responder) {
  responder_.SetHandler(0x9511, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::vector<std::uint8_t> data;
    ZovMakeDataPhaseText("<TARQInformation comVersion=\"190\" protocolVersion=\"01900010\" clusterSize=\"32\"/>",
                         &data);
    session.SendData(operation.transactionId, data);
    session.Respond(0x2001, operation.transactionId);
  });
  responder_.SetHandler(0x953B, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::vector<std::uint8_t> data;
    ZovMakeDataPhaseText("<capabilityInfo version=\"1.0\"></capabilityInfo>", &data);
    session.SendData(operation.transactionId, data);
    session.Respond(0x2001, operation.transactionId);
  });
  responder_.SetHandler(0x952A, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Kept for the first status only, so WaitFirstHostStatus gives the right moment however late
      // it is asked.
      if (statuses_.empty()) firstStatusAt_ = std::chrono::steady_clock::now();
      // A status without a parameter is recorded as 0xFFFFFFFF, which cannot be mistaken for the 0
      // that WaitHostConnected looks for.
      statuses_.push_back(operation.params.empty() ? 0xFFFFFFFFu : operation.params[0]);
    }
    statusCame_.notify_all();
    session.Respond(0x2001, operation.transactionId);
  });
  responder_.SetHandler(0x953C, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::vector<std::uint8_t> data;
    session.ReceiveData(
        operation.transactionId,
        [&](const std::uint8_t* bytes, std::size_t size) { data.insert(data.end(), bytes, bytes + size); }, nullptr);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The text begins after four leading bytes, which are cut off; less than that counts as no
      // document.
      capability_ = data.size() >= 4 ? std::string(data.begin() + 4, data.end()) : std::string();
    }
    session.Respond(0x2001, operation.transactionId);
  });
  // The host fetches data with these. It gets what ServeRequest last stored under the same code,
  // or an empty data phase if nothing was stored. A fetch does not use the data up.
  for (std::uint16_t code : {0x953D, 0x951F, 0x952B, 0x952E, 0x9537, 0x9524}) {
    responder_.SetHandler(code, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      std::vector<std::uint8_t> data;
      {
        // Copied under the lock and sent after it, so a slow transfer does not block the other
        // handlers or the test.
        std::lock_guard<std::mutex> guard(lock_);
        data = served_[operation.code];
      }
      session.SendData(operation.transactionId, data);
      session.Respond(0x2001, operation.transactionId);
    });
  }
  responder_.SetHandler(0x9545, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
    session.Respond(0x2001, operation.transactionId);
  });
  // The host sends data with these. Each data phase is kept under its code, in order, for Received
  // to return.
  for (std::uint16_t code : {0x9516, 0x9520, 0x9529, 0x951C, 0x9535, 0x9523}) {
    responder_.SetHandler(code, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      std::vector<std::uint8_t> data;
      const bool complete = session.ReceiveData(
          operation.transactionId,
          [&](const std::uint8_t* bytes, std::size_t size) {
            // Bytes beyond 64 MiB are still taken in, so the transfer can finish, but no longer
            // kept. The size is looked at before a chunk is added, so the last one may reach over
            // the limit.
            if (data.size() < (64u << 20)) data.insert(data.end(), bytes, bytes + size);
          },
          nullptr);
      {
        std::lock_guard<std::mutex> guard(lock_);
        received_[operation.code].push_back(std::move(data));
      }
      // A data phase that broke off has been stored above as well; only this code tells the host
      // of the difference.
      session.Respond(complete ? 0x2001 : 0x201F, operation.transactionId);
    });
  }
}

// The handlers use lock_ and the stored data, so the responder is stopped while these still exist.
ConsoleSide::~ConsoleSide() { responder_.Stop(); }

// Sends an event whose first parameter is a fresh request id, followed by extra, and waits for the
// report on that id. The result is empty when the event cannot be sent. Callers read the result
// code at index 1, so they check the size first.
std::vector<std::uint32_t> ConsoleSide::Request(std::uint16_t event, std::vector<std::uint32_t> extra,
                                                std::vector<std::uint8_t> data, std::uint32_t* requestId, int timeoutMs,
                                                std::chrono::steady_clock::time_point* reportedAt) {
  const std::uint32_t id = NextRequestId();
  if (requestId) *requestId = id;
  // Stored before the event goes out, since the host may ask for the data as soon as it sees the
  // event.
  script_.Serve(id, std::move(data));
  std::vector<std::uint32_t> params{id};
  params.insert(params.end(), extra.begin(), extra.end());
  if (!responder_.SendEvent(event, 0, params)) return {};
  return script_.WaitReport(id, timeoutMs, reportedAt);
}

// On false, the time behind at is left unchanged.
bool ConsoleSide::WaitFirstHostStatus(int timeoutMs, std::chrono::steady_clock::time_point* at) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!statusCame_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !statuses_.empty(); }))
    return false;
  *at = firstStatusAt_;
  return true;
}

std::string ConsoleSide::CapabilityDocument() {
  std::lock_guard<std::mutex> guard(lock_);
  return capability_;
}

std::vector<std::uint32_t> ConsoleSide::HostStatuses() {
  std::lock_guard<std::mutex> guard(lock_);
  return statuses_;
}

// Only the latest status counts: a host that reported 0 and then something else is no longer taken
// as connected.
bool ConsoleSide::WaitHostConnected(int timeoutMs) {
  constexpr std::uint32_t kConnected = 0;
  return WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(lock_);
        return !statuses_.empty() && statuses_.back() == kConnected;
      },
      timeoutMs);
}

// Replaces what was stored for the code. It has an effect for the codes that the constructor's
// fetch handlers answer.
void ConsoleSide::ServeRequest(std::uint16_t code, std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> guard(lock_);
  served_[code] = std::move(data);
}

// A copy made under the lock, so the caller can go through it while more data arrives.
std::vector<std::vector<std::uint8_t>> ConsoleSide::Received(std::uint16_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  return received_[code];
}

// A strict scanner for the host's documents. An element item with ohfi="5" index="0" gives the tag
// item and two attributes. Values stay as written, with entities unresolved, and a malformed
// element is left out without an error.
std::vector<DocElement> ParseMetadataDocument(const std::string& document) {
  // Elements that carry attributes (name="value"); closing tags, declarations and bare elements
  // are passed over.
  const auto isName = [](char c, bool colon) {
    return std::isalpha(static_cast<unsigned char>(c)) || (colon && c == ':');
  };
  std::vector<DocElement> elements;
  std::size_t at = 0;
  while ((at = document.find('<', at)) != std::string::npos) {
    std::size_t pos = at + 1;
    while (pos < document.size() && isName(document[pos], false)) ++pos;
    DocElement parsed;
    parsed.tag = document.substr(at + 1, pos - at - 1);
    // If the element is given up, the search goes on right behind its name, so a bad one does not
    // hide the next.
    at = pos;
    if (parsed.tag.empty()) continue;
    bool wellFormed = true;
    while (true) {
      const std::size_t nameStart = pos;
      while (pos < document.size() && std::isspace(static_cast<unsigned char>(document[pos]))) ++pos;
      // Each attribute needs white space before it, so a="1"b="2" spoils the element.
      if (pos == nameStart && pos < document.size() && document[pos] != '/' && document[pos] != '>') wellFormed = false;
      const std::size_t start = pos;
      while (pos < document.size() && isName(document[pos], true)) ++pos;
      // No name here means that the attributes are over; what closes the element is checked after
      // the loop.
      if (pos == start) break;
      // Only a double quote directly after the equals sign is taken; single quotes or spaces in
      // between spoil the element.
      if (document.compare(pos, 2, "=\"") != 0) {
        wellFormed = false;
        break;
      }
      const std::size_t end = document.find('"', pos + 2);
      if (end == std::string::npos) {
        wellFormed = false;
        break;
      }
      parsed.attributes[document.substr(start, pos - start)] = document.substr(pos + 2, end - pos - 2);
      pos = end + 1;
    }
    if (pos < document.size() && document[pos] == '/') ++pos;
    if (!wellFormed || pos >= document.size() || document[pos] != '>' || parsed.attributes.empty()) continue;
    elements.push_back(std::move(parsed));
    at = pos;
  }
  return elements;
}

// Adds to a failure the PC's state and all host statuses so far. They are printed as signed
// numbers, so 0xFFFFFFFF shows as -1. Success stays the empty string, as callers test for that.
std::string PairAndConnect(Core& core, qlnsim::WirelessConsole& console, ConsoleSide& side) {
  std::string failed = PairAndConnect([&] { return core.Events().WaitPin(30000); }, console, side);
  if (failed.empty()) return failed;
  failed += " (the PC in " + core.StateName() + ", host statuses:";
  for (std::uint32_t status : side.HostStatuses()) failed += " " + std::to_string(static_cast<std::int32_t>(status));
  return failed + ")";
}

// Returns the name of the step that failed, or an empty string. pinShown has to supply the pin
// that the host shows during the registration.
std::string Pair(const std::function<std::string()>& pinShown, qlnsim::WirelessConsole& console) {
  const qlnsim::Reply found = qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console.Identity()), 3000);
  // Registration needs the host-id, so a reply without it counts as no discovery; at() below would
  // throw.
  if (!found.received || found.headers.count("host-id") == 0) return "discovery";
  const auto codes = console.Register(kWirelessPort, found.headers.at("host-id"), pinShown);
  return codes.registerCode == 200 ? std::string() : "registration";
}

// Goes the whole way in order: pairing, CONNECT and STANDBY, the MTP/IP handshake, then a host
// status of 0. The first step that fails is named, so a test's message tells how far it got.
std::string PairAndConnect(const std::function<std::string()>& pinShown, qlnsim::WirelessConsole& console,
                           ConsoleSide& side) {
  const std::string failed = Pair(pinShown, console);
  if (!failed.empty()) return failed;
  console.Client().Close();
  if (console.Connect(kWirelessPort) != 210 || !console.Standby()) return "CONNECT and STANDBY";
  if (!console.Responder().WaitConnected(30000)) return "the MTP/IP handshake";
  if (!side.WaitHostConnected(60000)) return "the information exchange";
  return {};
}

// The settings are stored first because the host fetches them in answer to the event. Anything but
// a report of two values with 0x2001 as the second is a failure.
bool SetAccount(ConsoleSide& side, const std::string& account) {
  std::vector<std::uint8_t> settings;
  ZovMakeDataPhaseText("<?xml version=\"1.0\"?><settingInfo><accounts><kvAccount accountId=\"" + account +
                           "\"/></accounts></settingInfo>",
                       &settings);
  side.ServeRequest(0x9524, settings);
  const auto report = side.Request(0xC112, {3});
  return report.size() == 2 && report[1] == 0x2001;
}

// Wants exactly one row with this path, so a file that was entered twice does not pass.
bool WaitRegistered(const Folders& folders, const fs::path& file, int timeoutMs) {
  return WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // one sqlite3 run per tenth of a second
        return Sqlite(folders.Database(), "SELECT count(*) FROM sources WHERE path = '" + file.string() + "'") == "1";
      },
      timeoutMs);
}

// Number 1 gives an id of 24 zeros and c0ffee01, and a mac that ends in 51. Numbers 0 to 49 keep
// the mac at twelve digits; 50 would make it thirteen.
qlnsim::ConsoleIdentity ConsoleNamed(int number) {
  qlnsim::ConsoleIdentity identity;
  char id[40];
  std::snprintf(id, sizeof id, "%032x", 0xC0FFEE00 + number);
  identity.deviceId = id;
  identity.mac = "0a1b2c3d4e" + std::to_string(50 + number);
  identity.name = "Player-" + std::to_string(number);
  return identity;
}

qlnsim::ConsoleIdentity ConsoleWithId(const std::string& id, const std::string& name, const std::string& mac) {
  qlnsim::ConsoleIdentity console;
  console.deviceId = id;
  console.name = name;
  console.mac = mac;
  return console;
}

// Bit k of n, counted from 0, decides whether the k-th small letter from a to f becomes a capital;
// other characters use up no bit. So a1b with n = 2 becomes a1B. As n has 32 bits, id may hold at
// most 32 such letters.
std::string Spelling(const std::string& id, std::uint32_t n) {
  std::string spelled = id;
  int letter = 0;
  for (char& c : spelled) {
    if (c < 'a' || c > 'f') continue;
    if ((n >> letter++) & 1) c = static_cast<char>(c - 'a' + 'A');
  }
  return spelled;
}

qlnsim::SimConsole::Options ResponderOptions() {
  qlnsim::SimConsole::Options options;
  options.checkGuid = false;
  options.recordedPayload = 4096;
  // The console probes its quiet event channel well within the PC's deadline for it.
  options.probeIntervalMs = 2000;
  return options;
}

// Gives 0 when the process is gone or its folder may not be read. For the caller's own pid, the
// descriptor that this walk holds open is counted too.
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
       entry.increment(error))
    ++count;
  return count;
}

}  // namespace e2e

namespace e2e {

// The port in address stays 0, so the system picks a free one, and getsockname tells which. If a
// step fails, no thread is started and the destructor has only the socket to close.
HttpServer::HttpServer(std::string body) : body_(std::move(body)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

HttpServer::~HttpServer() {
  // The flag ends the loop and the shutdown wakes a poll that is waiting. The descriptor is closed
  // only after the join, so the thread cannot use a number that meanwhile belongs to something
  // else.
  stopping_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Serves one connection after the other and gives the same body whatever the path. Each accepted
// connection counts as a request, even if no complete header came.
void HttpServer::Run() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    // The limit of 200 ms brings the loop back to stopping_ when nobody connects.
    if (poll(&wait, 1, 200) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[2048];
    // The header may come in several pieces, so it is read up to its blank line. A client that
    // stays silent for 5 seconds is answered all the same.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 5000) <= 0) break;
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    ++requests_;
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n";
    // HEAD gets the length of the body but not the body itself.
    if (request.rfind("HEAD ", 0) != 0) reply += body_;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // One call may take only a part of the reply. Without MSG_NOSIGNAL a client that has gone
      // would raise SIGPIPE, which by default ends the whole process.
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(fd);
  }
}

}  // namespace e2e

namespace e2e {

// Browses one handle in pages of `page`; the elements in order.
std::vector<DocElement> BrowseAll(ConsoleSide& side, std::uint32_t handle, std::uint32_t page,
                                  std::vector<std::uint32_t>* responses) {
  std::vector<DocElement> all;
  // A page with fewer items than asked for is the last. Twelve items in pages of 5 come as 5, 5
  // and 2; ten items need a third, empty page to show the end. page must be above 0, as no count
  // is below that.
  for (std::uint32_t first = 0;; first += page) {
    std::uint32_t request = 0;
    const auto report =
        side.Request(0xC105, {}, Words().U32(handle).U32(0).U32(first).U32(page).U32(0).bytes, &request);
    if (report.size() < 2) return all;
    // Recorded before it is judged, so a refusal is the last code in responses, while a missing
    // report adds none.
    if (responses) responses->push_back(report[1]);
    if (report[1] != 0x2001) return all;
    const std::string document = Document(side.Script().Received(request));
    EXPECT_TRUE(XmllintAccepts(document)) << document;
    const auto elements = ParseMetadataDocument(document);
    std::size_t items = 0;
    for (const DocElement& element : elements) {
      // Other elements of the document must not count towards the page, or a short page would pass
      // for a full one.
      if (element.attributes.count("ohfi")) {
        all.push_back(element);
        ++items;
      }
    }
    if (items < page) return all;
  }
}

// The handle the console learns for a path below a root (object status); 0 when refused.
std::uint32_t HandleOf(ConsoleSide& side, std::uint32_t root, const std::string& path) {
  std::uint32_t request = 0;
  const auto report = side.Request(0xC10F, {}, Words().U32(root).Text(path).bytes, &request);
  if (report.size() < 2 || report[1] != 0x2001) return 0;
  // The first element with an ohfi gives the handle. A document without one ends in 0, the same as
  // a refusal.
  for (const DocElement& element : ParseMetadataDocument(Document(side.Script().Received(request)))) {
    auto found = element.attributes.find("ohfi");
    if (found != element.attributes.end()) return static_cast<std::uint32_t>(std::stoul(found->second));
  }
  return 0;
}

// The pauses double up to a limit: 250, 500, 1000, 2000, then 4000 ms each time. The deadline is
// looked at only after a failed lookup, so there is at least one, and the last may start up to 4
// seconds late.
std::uint32_t AwaitHandleOf(ConsoleSide& side, std::uint32_t root, const std::string& path, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int pause = 250;; pause = std::min(pause * 2, 4000)) {
    if (const std::uint32_t handle = HandleOf(side, root, path)) return handle;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

// Has the host send one file from root 3 and compares what arrived with the file on disk. A failed
// ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void CheckCopyToConsole(ConsoleSide& side, const std::string& name, const fs::path& file) {
  qlnsim::SimConsole& responder = side.Responder();
  // Summed as it arrives, so a large file need not be held in memory. The sink shares ownership,
  // so the sum lives as long as the sink does.
  auto received = std::make_shared<Sha256>();
  responder.SetReceiveSink([received](const std::uint8_t* data, std::size_t size) { received->Add(data, size); });
  // Takes the sink out on every way out, including the early returns of the ASSERT macros.
  struct Unsink {
    qlnsim::SimConsole& responder;
    ~Unsink() { responder.SetReceiveSink(nullptr); }
  } unsink{responder};
  const std::uint32_t handle = HandleOf(side, 3, name);
  ASSERT_NE(0u, handle);
  const auto report = side.Request(0xC107, {handle, 0x77}, {}, nullptr, 300000);
  // The third value is the responder's handle of the new object, which is needed below for its
  // size.
  ASSERT_EQ(3u, report.size());
  EXPECT_EQ(0x2001u, report[1]);
  EXPECT_EQ(FileSha256(file), received->Hex());
  EXPECT_EQ(fs::file_size(file), responder.GetObject(report[2]).receivedSize);
}

// Shared by the holder and each source it gave out, so a read that goes on after the holder is
// gone still finds its state.
struct HeldContent::State {
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};

HeldContent::HeldContent(std::uint64_t stopAt) : state_(std::make_shared<State>()), stop_(stopAt) {}

// Lets a waiting read go on when a test returns early.
HeldContent::~HeldContent() { Release(); }

qlnsim::Source HeldContent::Source() const {
  return [state = state_, stop = stop_](std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
    // The first read that would go past the stop waits before it gives any byte. With a stop of
    // 100, 40 bytes from offset 60 pass, and a read from offset 100 waits. After Release, further
    // reads find released set and go through at once.
    if (offset + n > stop) {
      std::unique_lock<std::mutex> guard(state->lock);
      state->reached = true;
      state->changed.notify_all();
      // After a minute the data goes out even without a Release, so a forgotten hold cannot block
      // the responder for ever.
      state->changed.wait_for(guard, std::chrono::seconds(60), [&] { return state->released; });
    }
    return qlnsim::PatternSource()(offset, buffer, n);
  };
}

bool HeldContent::WaitReached(int timeoutMs) {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state_->reached; });
}

void HeldContent::Release() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Never set back, so one holder serves for a single stop.
    state_->released = true;
  }
  state_->changed.notify_all();
}

// A file whose own name starts with a dot or an underscore is not found either. The folder must
// exist, as the iterator throws otherwise.
std::vector<fs::path> FilesNamed(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  // Receives in progress stay in transfer folders of their own, which the scan skips.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const char first = it->path().filename().string()[0];
    if (first == '.' || first == '_') {
      it.disable_recursion_pending();
    } else if (it->path().filename() == name) {
      found.push_back(it->path());
    }
  }
  return found;
}

// Stops the content half way to look at the folders and the database in between. The event is sent
// directly, since Request would wait for the report before these checks could run.
void CheckCopyFromConsole(ConsoleSide& side, const Folders& folders, std::uint64_t size) {
  HeldContent held(size / 2);
  // The object and the treat request are set before the event, as the host asks for them once it
  // has seen it.
  side.Responder().AddTreeObject(0x500, 0, u"IMG_0001.JPG", false, size, held.Source());
  side.Responder().SetTreatRequest(2, 0, 0x500);
  const std::uint32_t request = side.NextRequestId();
  ASSERT_TRUE(side.Responder().SendEvent(0xC122, 0, {request}));
  ASSERT_TRUE(held.WaitReached(60000));
  EXPECT_EQ(std::vector<fs::path>(), FilesNamed(folders.pictures, "IMG_0001.JPG"));
  EXPECT_EQ("0", Sqlite(folders.Database(), "SELECT count(*) FROM sources WHERE path LIKE '%IMG_0001.JPG'"));
  held.Release();
  const auto report = side.Script().WaitReport(request, 300000);
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0x2001u, report[1]);
  const auto files = FilesNamed(folders.pictures, "IMG_0001.JPG");
  ASSERT_EQ(1u, files.size());
  // The held source gives the pattern's own bytes, so the expected sum follows from the size
  // alone.
  EXPECT_EQ(PatternSha256(size), FileSha256(files[0]));
  EXPECT_TRUE(WaitRegistered(folders, files[0], 30000));
}

}  // namespace e2e

#include "ParameterFileWriter.h"

namespace e2e {

// Returns what failed, or an empty string. The folder's last name is written as
// SAVEDATA_DIRECTORY; a path with a trailing slash would make that empty.
std::string MakeSaveData(const fs::path& folder, const std::string& title, std::size_t dataBytes) {
  const std::string written = WriteParameterFileOrError(folder, {{"CATEGORY", "FM"},
                                                                 {"TITLE", title},
                                                                 {"SAVEDATA_TITLE", "Slot 1"},
                                                                 {"SAVEDATA_DIRECTORY", folder.filename().string()}});
  if (!written.empty()) return written;
  std::vector<std::uint8_t> data(dataBytes);
  qlnsim::PatternSource()(0, data.data(), data.size());
  // The temporary stream closes at the end of the statement, so the size taken below covers all
  // bytes. A write that failed shows as a different size.
  std::ofstream(folder / "DATA.BIN", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::error_code error;
  return fs::file_size(folder / "DATA.BIN", error) == dataBytes ? std::string() : "save data content";
}

// The keys are relative to folder, so the maps of two trees in different places can be compared
// directly. Only regular files are entered, so an empty folder leaves no trace.
std::map<std::string, std::string> TreeSha256(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = FileSha256(it->path());
  }
  return files;
}

}  // namespace e2e

#include "XpTextConv.h"
#include "ZovConfiguration.h"
#include "ZovRegisteredDeviceStore.h"

namespace e2e {

// Sets up what a program started afterwards finds: no display, no message bus, a registered
// console and wireless copying switched on.
std::string PrepareHeadlessRun(const Folders& folders, const qlnsim::ConsoleIdentity& console) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  // With these variables unset, D-Bus would fall back to its default addresses, so they name paths
  // inside the test's own tree instead.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folders.top / "no-system-bus").string()).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folders.top / "no-session-bus").string()).c_str(), 1);
  if (!RegisterConsole(console).empty()) return "the console's registration";
  ZovConfiguration configuration;
  configuration.SetWirelessCopyEnabled(true);
  configuration.SaveWirelessCopySetting(false);
  return {};
}

// Takes the text of a process's stat entry and adds fields 14 and 15, its time in user and in
// kernel mode, in clock ticks. Counting starts at 3 behind the last parenthesis, because the pid
// and the name are fields 1 and 2 and the name may hold spaces.
std::uint64_t CpuTicksOf(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return ticks;
}

// Registers the console directly, without the discovery and the pin that Pair goes through.
std::string RegisterConsole(const qlnsim::ConsoleIdentity& console) {
  ZovRegisteredDeviceStore store;
  ZovMtpDeviceInfo info;
  info.InitWithId(XpStringFromUtf8StdString(console.deviceId));
  info.type = u"tarq";
  info.name = XpStringFromUtf8StdString(console.name);
  info.mac = XpStringFromUtf8StdString(console.mac);
  return ZovRegisterDevice(info, &store) == 0 ? std::string() : "the registration of " + console.deviceId;
}

// Error output goes to the errors file, emptied at each start, and standard output is discarded. A
// fileLimit of 0 leaves the inherited limits. A failed spawn is kept as a pid_ of -1, which the
// other methods take as not running.
QlnProgram::QlnProgram(const fs::path& folder, const fs::path& errors, rlim_t fileLimit) {
  const std::string path = (folder / "QLN").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  if (fileLimit == 0) {
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  } else {
    // Both limits, soft and hard, as QLN raises its soft limit to the hard one; prlimit runs QLN in
    // its own process, so pid_ is QLN's.
    const std::string limit = "--nofile=" + std::to_string(fileLimit) + ":" + std::to_string(fileLimit);
    // The double dash ends prlimit's own options, so what follows is the command to run.
    char* limited[] = {const_cast<char*>("prlimit"), const_cast<char*>(limit.c_str()), const_cast<char*>("--"),
                       const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawnp(&pid_, "prlimit", &actions, nullptr, limited, environ) != 0) pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

QlnProgram::~QlnProgram() { End(); }

// Returns the milliseconds from SIGTERM to the end, or -1 if nothing was running or the program
// had to be killed after two minutes. The end is polled, so the time is a little too long by up to
// one pause. A second call, such as the destructor's, does nothing.
double QlnProgram::End() {
  if (pid_ <= 0) return -1;
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  double ms = -1;
  if (WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 120000)) {
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  } else {
    // SIGKILL cannot be caught or ignored, so the blocking wait after it collects the child and
    // leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return ms;
}

// With WNOHANG, waitpid gives 0 only while the child is alive; its pid or an error both count as
// not running.
bool QlnProgram::Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// The wait also ends when the program does, so a failed start is noticed at once instead of at the
// timeout. The last Running() then turns that case into false.
bool QlnProgram::WaitAnswering(const qlnsim::ConsoleIdentity& console, int timeoutMs) const {
  return WaitFor([&] { return !Running() || qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console), 500).received; },
                 timeoutMs) &&
         Running();
}

}  // namespace e2e
