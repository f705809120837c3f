/*
 * Tells which mounted file system holds a path, using entries parsed from the text of mountinfo.
 * Lookups go through one process-wide cached table, whose mutex is held while the table is
 * refreshed and used, so callers get copies and not references into it. Each lookup first checks
 * for a change and parses again when there is one or when no complete read has been made yet.
 * Every such attempt raises the generation number, by which callers can notice that results of
 * their own are stale.
 */
#include "XpMountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

// mountinfo writes space, tab, newline and backslash in names as \ooo.
std::string DecodeOctalEscapes(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs a backslash and three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a space. A first
    // digit above 3 would not fit one byte; such text, like a cut-off escape, is kept as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Compares whole comma-separated items, so looking for ro does not match errors=remount-ro.
bool HasOption(const std::string& options, const char* option) {
  std::stringstream list(options);
  std::string item;
  while (std::getline(list, item, ','))
    if (item == option) return true;
  return false;
}

}  // namespace

std::vector<XpMountEntry> XpParseMountInfo(const std::string& text) {
  std::vector<XpMountEntry> table;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::stringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) parts.push_back(part);
    size_t dash = 0;
    // Fields 0 to 5 are fixed and a varying number of optional ones follows, so the search for the
    // dash starts at 6. For 40 28 8:17 / /media/usb ro shared:1 - vfat /dev/sdb1 rw the dash is
    // part 7, the type part 8 and the source part 9. A dash of 0 means none was found.
    for (size_t i = 6; i < parts.size(); ++i)
      if (parts[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 1 >= parts.size()) continue;
    XpMountEntry entry;
    entry.mountPoint = DecodeOctalEscapes(parts[4]);
    entry.readOnly = HasOption(parts[5], "ro");
    entry.fsType = DecodeOctalEscapes(parts[dash + 1]);
    if (dash + 2 < parts.size()) entry.source = DecodeOctalEscapes(parts[dash + 2]);
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
    table.push_back(entry);
  }
  return table;
}

namespace {

// The table is read again only when the kernel reports a change: a poll on mountinfo answers
// POLLPRI once after every mount or unmount, so lookups on every listing cost no parsing.
class CachedMountTable {
 public:
  template <typename Use>
  auto With(Use use) {
    std::lock_guard<std::mutex> hold(lock_);
    Refresh();
    return use(table_);
  }

  std::uint64_t Generation() {
    std::lock_guard<std::mutex> hold(lock_);
    Refresh();
    return generation_;
  }

  // The source runs with lock_ held, so it must not call back into this table. Clearing read_
  // makes the next kernel lookup read in full, whatever poll would say.
  void SetSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> hold(lock_);
    source_ = std::move(source);
    sourceText_.reset();
    read_ = false;
  }

 private:
  void Refresh() {
    if (source_) {
      std::string text = source_();
      if (sourceText_ && *sourceText_ == text) return;
      ++generation_;
      table_ = XpParseMountInfo(text);
      sourceText_ = std::move(text);
      return;
    }
    // Stays open between lookups, because poll reports changes relative to what this open file has
    // already seen.
    if (fd_ < 0) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      table_.clear();
      return;
    }
    pollfd changed{fd_, POLLPRI, 0};
    // A timeout of 0 keeps the check from blocking. Without a complete earlier read the poll is
    // skipped and the text is read anyway.
    if (read_ && ::poll(&changed, 1, 0) == 0) return;
    // Cleared first and set again only after a complete read, so an early return below makes the
    // next lookup try again.
    read_ = false;
    ++generation_;
    std::string text;
    char buffer[16384];
    if (::lseek(fd_, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        table_.clear();
        return;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    table_ = XpParseMountInfo(text);
    read_ = true;
  }

  std::mutex lock_;
  int fd_ = -1;
  bool read_ = false;
  std::uint64_t generation_ = 0;
  std::vector<XpMountEntry> table_;
  std::function<std::string()> source_;
  std::optional<std::string> sourceText_;
};

CachedMountTable& MountTable() {
  static CachedMountTable* const table = new CachedMountTable();  // never destroyed: used at exit
  return *table;
}

}  // namespace

std::vector<XpMountEntry> XpReadMountTable() {
  return MountTable().With([](const std::vector<XpMountEntry>& table) { return table; });
}

std::uint64_t XpMountTableGeneration() { return MountTable().Generation(); }

void XpSetMountTableSourceForTesting(std::function<std::string()> source) { MountTable().SetSource(std::move(source)); }

bool XpFindMountIn(const std::vector<XpMountEntry>& table, const std::string& absolutePath, XpMountEntry* entry) {
  if (absolutePath.empty() || absolutePath[0] != '/') return false;
  const XpMountEntry* best = nullptr;
  for (const XpMountEntry& candidate : table) {
    const std::string& point = candidate.mountPoint;
    bool holds = false;
    if (point == "/") {
      holds = true;
    } else if (absolutePath.compare(0, point.size(), point) == 0) {
      // The match must end at a component border: /media/usb holds /media/usb/a but not
      // /media/usb2. The root is handled apart, since its own slash is already the border.
      holds = absolutePath.size() == point.size() || absolutePath[point.size()] == '/';
    }
    // Later lines are mounted over earlier ones at the same point.
    if (holds && (!best || point.size() >= best->mountPoint.size())) best = &candidate;
  }
  if (!best) return false;
  if (entry) *entry = *best;
  return true;
}

bool XpFindMount(const std::string& absolutePath, XpMountEntry* entry) {
  return MountTable().With(
      [&](const std::vector<XpMountEntry>& table) { return XpFindMountIn(table, absolutePath, entry); });
}

bool XpIsNetworkFileSystemType(const std::string& fsType) {
  static const char* const kNetworkTypes[] = {
      "nfs",         "nfs4",        "cifs",      "smb3",   "smbfs",     "sshfs",          "fuse.sshfs",
      "9p",          "ncpfs",       "afs",       "ceph",   "glusterfs", "fuse.glusterfs", "davfs",
      "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "lustre", "gfs2",      "ocfs2"};
  for (const char* type : kNetworkTypes)
    if (fsType == type) return true;
  return false;
}

bool XpIsFatFileSystemType(const std::string& fsType) {
  return fsType == "vfat" || fsType == "msdos" || fsType == "fat";
}
