/*
 * Checks which folders DlgSelectFolder accepts and what DoModal returns for a choice. The earlier
 * tests run on an in-memory machine built by Machine(), so the rules can be tried on network
 * mounts, optical discs and memory cards that the host need not have. The chooser is given its
 * facts and its browser from outside; a test then changes the chooser's public rule fields, or
 * calls ApplyFolderPageRules, before asking IsFolderAcceptable. The last three tests switch to
 * ZovSystemFolderFacts and work on real folders, a real tmpfs mount and device names.
 */
#include "DlgSelectFolder.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "FakeFolderFacts.h"
#include "TrayTestDoubles.h"
#include "XpTextConv.h"
#include "XpVolume.h"
#include "ZovSystemFolderFacts.h"

namespace {

// The machine the rule tables look at.
FakeFolderFacts Machine() {
  FakeFolderFacts facts;
  // Some names are near misses: /usr2, /variety and /tmpx would be caught by a plain prefix
  // comparison with /usr, /var and /tmp. The last entry also brings /home/me/Music/Tarq into the
  // table, because AddFolder adds the parents.
  for (const char16_t* folder : {u"/home/me/Music/Rock",
                                 u"/home/me/Pictures",
                                 u"/home/me/Videos",
                                 u"/home/me/Documents",
                                 u"/home/me/Desktop",
                                 u"/home/me/.cache",
                                 u"/home/me/.local/share/Music",
                                 u"/home/me/a.b",
                                 u"/home/me/.a.b",
                                 u"/home/other",
                                 u"/usr/share/music",
                                 u"/usr2",
                                 u"/opt",
                                 u"/etc",
                                 u"/var/lib/music",
                                 u"/variety",
                                 u"/tmp/x",
                                 u"/tmpx",
                                 u"/srv/shared",
                                 u"/srv/ro",
                                 u"/srv/abc",
                                 u"relative/Music",
                                 u"/home/me/Music/Tarq/x"})
    facts.AddFolder(folder);
  facts.AddVolume(u"/media/usb", ZOV_DRIVE_REMOVABLE);
  facts.AddFolder(u"/media/usb/Music");
  facts.AddVolume(u"/media/disk", ZOV_DRIVE_FIXED);
  facts.AddFolder(u"/media/disk/Music");
  // This volume has a fixed drive type but sits on the USB bus, so the bus check can be tested
  // apart from the drive type.
  facts.usbVolumes.insert(u"/media/disk");
  facts.AddVolume(u"/media/cd", ZOV_DRIVE_CDROM);
  facts.AddFolder(u"/media/cd/x");
  facts.AddVolume(u"/mnt/nfs", ZOV_DRIVE_REMOTE);
  facts.AddFolder(u"/mnt/nfs/music");
  // Here the mount point itself has a dot name, which shows whether a volume root's own name makes
  // its content hidden.
  facts.AddVolume(u"/mnt/.vault", ZOV_DRIVE_FIXED);
  facts.AddFolder(u"/mnt/.vault/Music");
  facts.AddVolume(u"/media/card", ZOV_DRIVE_REMOVABLE);
  facts.AddFolder(u"/media/card/DCIM");
  // This card is known by its media kind alone and has no marker files; /media/sd below is the
  // reverse.
  facts.mediaKinds[u"/media/card"] = XP_MEDIA_BUILT_IN;
  facts.AddVolume(u"/media/sd", ZOV_DRIVE_REMOVABLE);
  facts.AddFolder(u"/media/sd/PRIVATE");
  for (const char16_t* name : {u"AVIN0001.INP", u"AVIN0001.INT", u"AVIN0001.BNP"})
    facts.AddFile(std::u16string(u"/media/sd/AVF_INFO/") + name);
  facts.AddVolume(u"/media/sd2", ZOV_DRIVE_REMOVABLE);
  facts.AddFolder(u"/media/sd2/PRIVATE");
  // The same layout without AVIN0001.BNP. The cases expect two of the three markers not to be
  // enough for a maker card.
  for (const char16_t* name : {u"AVIN0001.INP", u"AVIN0001.INT"})
    facts.AddFile(std::u16string(u"/media/sd2/AVF_INFO/") + name);
  // Ownership and write access are stored as exceptions: an existing folder that is in neither set
  // is owned by the user and writable.
  facts.notOwned.insert(u"/srv/shared");
  facts.unwritable.insert(u"/srv/ro");
  facts.special[XP_FOLDER_MUSIC] = u"/home/me/Music";
  facts.special[XP_FOLDER_PICTURES] = u"/home/me/Pictures";
  facts.special[XP_FOLDER_DOCUMENTS] = u"/home/me/Documents";
  return facts;
}

// One row of the rule table. The folder in `refused` must pass before `switchOn` runs and fail
// afterwards, while `accepted` must pass with the rule on; `rule` labels a failing row.
struct RuleCase {
  const char* rule;
  std::function<void(DlgSelectFolder&)> switchOn;
  const char16_t* refused;
  const char16_t* accepted;
};

}  // namespace

// With no rule switched on, existence is what decides, so mount points, hidden folders and even a
// relative path pass, while an unlisted folder and an empty path fail.
TEST(DlgSelectFolderTest, DefaultChooserAcceptsEveryExistingFolderAndNothingElse) {
  FakeFolderFacts facts = Machine();
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  for (const char16_t* path :
       {u"/", u"/media/usb", u"/mnt/nfs/music", u"/home/me/.cache", u"/usr/share/music", u"relative/Music"})
    EXPECT_TRUE(chooser.IsFolderAcceptable(XpString(path))) << XpString(path).ToUtf8();
  EXPECT_FALSE(chooser.IsFolderAcceptable(XpString(u"/home/me/Missing")));
  EXPECT_FALSE(chooser.IsFolderAcceptable(XpString()));
}

TEST(DlgSelectFolderTest, EachRuleAloneRefusesItsFoldersOnly) {
  // The accepted folders often mark where a rule ends. For hidden folders,
  // /home/me/.local/share/Music fails through its ancestor, but /mnt/.vault/Music passes because
  // the dot name belongs to the mount point. For dot names, .cache fails with or without a
  // trailing slash, while .a.b passes. Excluding /home/me/Music/Tarq refuses /home/me above it,
  // not the entry itself. With a limit of 10, /home/me/Music has 14 characters and fails; /srv/abc
  // has 8 and passes.
  const RuleCase cases[] = {
      {"1 media kind", [](DlgSelectFolder& c) { c.allowMakerCard = false; }, u"/media/card/DCIM",
       u"/media/sd2/PRIVATE"},
      {"1 card markers", [](DlgSelectFolder& c) { c.allowMakerCard = false; }, u"/media/sd/PRIVATE",
       u"/media/usb/Music"},
      {"2 owner", [](DlgSelectFolder& c) { c.allowNoWriteDac = false; }, u"/srv/shared", u"/srv/abc"},
      {"3 removable", [](DlgSelectFolder& c) { c.allowRemovable = false; }, u"/media/usb/Music", u"/home/me/Music"},
      {"3 usb bus", [](DlgSelectFolder& c) { c.allowRemovable = false; }, u"/media/disk/Music", u"/mnt/nfs/music"},
      {"3 no bus check",
       [](DlgSelectFolder& c) {
         // Without the bus check the same rule goes by drive type: /media/disk, refused in the row
         // before, passes here, while /media/usb is still refused.
         c.allowRemovable = false;
         c.checkBusType = false;
       },
       u"/media/usb/Music", u"/media/disk/Music"},
      {"4 optical", [](DlgSelectFolder& c) { c.allowCdRom = false; }, u"/media/cd/x", u"/media/usb/Music"},
      {"5 network", [](DlgSelectFolder& c) { c.allowNetwork = false; }, u"/mnt/nfs/music", u"/media/usb/Music"},
      {"6 not absolute", [](DlgSelectFolder& c) { c.allowNoDriveLetter = false; }, u"relative/Music", u"/srv/abc"},
      {"7 mount point", [](DlgSelectFolder& c) { c.allowDriveRoot = false; }, u"/media/usb", u"/media/usb/Music"},
      {"7 root", [](DlgSelectFolder& c) { c.allowDriveRoot = false; }, u"/", u"/srv"},
      {"8 system root", [](DlgSelectFolder& c) { c.allowSystemDriveRoot = false; }, u"/", u"/media/usb"},
      {"9 dot folder", [](DlgSelectFolder& c) { c.allowHidden = false; }, u"/home/me/.cache", u"/home/me/Music"},
      {"9 hidden ancestor", [](DlgSelectFolder& c) { c.allowHidden = false; }, u"/home/me/.local/share/Music",
       u"/mnt/.vault/Music"},
      {"10 /usr", [](DlgSelectFolder& c) { c.allowProgramFiles = false; }, u"/usr/share/music", u"/usr2"},
      {"10 /opt", [](DlgSelectFolder& c) { c.allowProgramFiles = false; }, u"/opt", u"/srv/abc"},
      {"11 /var", [](DlgSelectFolder& c) { c.allowWindowsFolder = false; }, u"/var/lib/music", u"/variety"},
      {"11 /etc", [](DlgSelectFolder& c) { c.allowWindowsFolder = false; }, u"/etc", u"/usr2"},
      {"12 unwritable", [](DlgSelectFolder& c) { c.allowUnwritable = false; }, u"/srv/ro", u"/srv/abc"},
      {"12 optical", [](DlgSelectFolder& c) { c.allowUnwritable = false; }, u"/media/cd/x", u"/media/usb/Music"},
      {"13 other user", [](DlgSelectFolder& c) { c.allowProfileArea = false; }, u"/home/other", u"/home/me/Music/Rock"},
      {"13 home itself", [](DlgSelectFolder& c) { c.allowProfileArea = false; }, u"/home/me", u"/srv/abc"},
      {"14 temp", [](DlgSelectFolder& c) { c.allowTempFolder = false; }, u"/tmp/x", u"/tmpx"},
      {"15 dot name", [](DlgSelectFolder& c) { c.allowDotName = false; }, u"/home/me/.cache", u"/home/me/.a.b"},
      {"15 plain dotted", [](DlgSelectFolder& c) { c.allowDotName = false; }, u"/home/me/.cache/", u"/home/me/a.b"},
      {"16 drive types",
       [](DlgSelectFolder& c) {
         // The list names the permitted types and driveTypeCount says how many entries are in use,
         // so both are set together. The fixed /media/disk passes and the removable /media/usb
         // does not.
         c.driveTypes[0] = ZOV_DRIVE_FIXED;
         c.driveTypeCount = 1;
       },
       u"/media/usb/Music", u"/media/disk/Music"},
      {"17 excluded", [](DlgSelectFolder& c) { c.excludedPaths.push_back(XpString(u"/home/me/Music/Tarq")); },
       u"/home/me", u"/home/me/Music/Tarq"},
      {"18 length", [](DlgSelectFolder& c) { c.maxPathLength = 10; }, u"/home/me/Music", u"/srv/abc"},
  };
  FakeFolderFacts facts = Machine();
  for (const RuleCase& row : cases) {
    // The untouched chooser must accept the folder first. A path absent from the table is refused
    // under any setting, so without this check a mistyped row would pass without its rule having
    // done anything.
    DlgSelectFolder plain(nullptr, facts, nullptr);
    EXPECT_TRUE(plain.IsFolderAcceptable(XpString(row.refused))) << row.rule;
    // A new chooser for each row keeps the rules from adding up, so a refusal can be put down to
    // this row's rule.
    DlgSelectFolder chooser(nullptr, facts, nullptr);
    row.switchOn(chooser);
    EXPECT_FALSE(chooser.IsFolderAcceptable(XpString(row.refused))) << row.rule;
    EXPECT_TRUE(chooser.IsFolderAcceptable(XpString(row.accepted))) << row.rule;
  }
}

// Puts the temporary folder inside the home folder, where two rules overlap. The profile rule has
// to leave it alone, and the temporary folder rule has to refuse it once that is switched on too.
TEST(DlgSelectFolderTest, ProfileAreaKeepsTheTemporaryFolderUnlessItsOwnRuleIsOn) {
  FakeFolderFacts facts = Machine();
  facts.AddFolder(u"/home/me/tmp/work");
  // Replaces the /tmp/ entry from the fake's constructor. The trailing slash is kept on purpose in
  // the test data, so the comparison must cope with it.
  facts.special[XP_FOLDER_TEMP] = u"/home/me/tmp/";
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.allowProfileArea = false;
  EXPECT_TRUE(chooser.IsFolderAcceptable(XpString(u"/home/me/tmp/work")));
  chooser.allowTempFolder = false;
  EXPECT_FALSE(chooser.IsFolderAcceptable(XpString(u"/home/me/tmp/work")));
  // Without a home there is no area to keep content out of.
  facts.special.erase(XP_FOLDER_PROFILE);
  DlgSelectFolder homeless(nullptr, facts, nullptr);
  homeless.allowProfileArea = false;
  EXPECT_TRUE(homeless.IsFolderAcceptable(XpString(u"/home/other")));
}

// Pins down the combined rule set of the folder page, together with the texts and flags that
// ApplyFolderPageRules sets.
TEST(DlgSelectFolderTest, FolderPageSetRefusesSystemRemovableHiddenAndUnwritableFolders) {
  FakeFolderFacts facts = Machine();
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpString(u"/home/me/Music"));
  EXPECT_EQ(chooser.instruction.ToUtf8(), "Select Folder");
  EXPECT_EQ(chooser.initialPath.ToUtf8(), "/home/me/Music");
  EXPECT_TRUE(chooser.showNewFolderButton);
  EXPECT_FALSE(chooser.allowBelowDomain);
  EXPECT_TRUE(chooser.caption.IsEmpty());
  EXPECT_TRUE(chooser.okText.IsEmpty());
  // Several results show which rules the set leaves off: /srv/shared passes without the owner
  // rule, /home/other without the profile rule, /tmp/x without the temporary folder rule, and
  // /media/disk/Music although it is on USB. /home/me/.a.b passes the dot name rule by itself but
  // fails here as a hidden folder.
  const std::pair<const char16_t*, bool> cases[] = {
      {u"/home/me/Music", true},
      {u"/usr2", true},
      {u"/home/me/a.b", true},
      {u"/home/me/.a.b", false},
      {u"/media/disk/Music", true},
      {u"/mnt/nfs/music", true},
      {u"/tmp/x", true},
      {u"/home/other", true},
      {u"/srv/shared", true},
      {u"/media/card/DCIM", false},
      {u"/usr/share/music", false},
      {u"/opt", false},
      {u"/var/lib/music", false},
      {u"/etc", false},
      {u"/home/me/.cache", false},
      {u"/home/me/.local/share/Music", false},
      {u"/media/usb/Music", false},
      {u"/media/cd/x", false},
      {u"/", false},
      {u"/media/disk", false},
      {u"relative/Music", false},
      {u"/srv/ro", false},
      {u"/home/me/Missing", false},
  };
  for (const auto& [path, accepted] : cases)
    EXPECT_EQ(chooser.IsFolderAcceptable(XpString(path)), accepted) << XpString(path).ToUtf8();
}

// Follows DoModal through its outcomes: an accepted folder, a refused one, a cancelled browser, an
// empty answer and no browser at all. Just the refused folder brings up a message box.
TEST(DlgSelectFolderTest, RefusedChoiceShowsItsMessageAndCancels) {
  struct ScriptedBrowser : IZovFolderBrowser {
    // Hands back the scripted path and result without looking at the chooser. The test changes
    // both fields between calls, so one chooser can be run several times.
    bool Browse(DlgSelectFolder&, XpString& path) override {
      path = answer;
      return chosen;
    }
    bool chosen = true;
    XpString answer;
  } browser;
  ScopedTrayFakes fakes;
  FakeFolderFacts facts = Machine();
  DlgSelectFolder chooser(nullptr, facts, &browser);
  // The rules are needed for the refusal below, since a default chooser would accept
  // /usr/share/music.
  chooser.ApplyFolderPageRules(XpString());
  browser.answer = u"/home/me/Music";
  EXPECT_EQ(chooser.DoModal(), IDOK);
  EXPECT_EQ(chooser.GetSelectedPath().ToUtf8(), "/home/me/Music");
  browser.answer = u"/usr/share/music";
  EXPECT_EQ(chooser.DoModal(), IDCANCEL);
  ASSERT_EQ(fakes.toolkit.boxes.size(), 1u);
  EXPECT_EQ(Utf8(fakes.toolkit.boxes[0].text), "You cannot use this folder.");
  EXPECT_EQ(Utf8(fakes.toolkit.boxes[0].caption), "Quillon");
  EXPECT_EQ(fakes.toolkit.boxes[0].style, MB_OK | MB_ICONWARNING);
  browser.chosen = false;
  EXPECT_EQ(chooser.DoModal(), IDCANCEL);
  browser.chosen = true;
  // The browser reports success here but delivers no path, which has to count as a cancel.
  browser.answer = XpString();
  EXPECT_EQ(chooser.DoModal(), IDCANCEL);
  // Still the one box from /usr/share/music: neither the cancelled browser nor the empty path may
  // add a message.
  EXPECT_EQ(fakes.toolkit.boxes.size(), 1u);
  DlgSelectFolder withoutBrowser(nullptr, facts, nullptr);
  EXPECT_EQ(withoutBrowser.DoModal(), IDCANCEL);
}

// Runs the page rules with real file system facts. A file that is already in the folder must not
// be removed by the write check, and it must not make the folder count as unwritable.
TEST(DlgSelectFolderTest, FolderHoldingAWritableProbeFileIsAcceptedAndKeepsIt) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path + "/Music");
  { std::ofstream(temp.path + "/Music/.00000000.tmp") << ""; }
  std::filesystem::create_directories(temp.path + "/.hidden/Music");
  ZovSystemFolderFacts facts;
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpString());
  // The folder lies under /tmp, so this also depends on the page rules leaving temporary folders
  // allowed.
  EXPECT_TRUE(chooser.IsFolderAcceptable(temp.Sub("Music")));
  EXPECT_TRUE(std::filesystem::exists(temp.path + "/Music/.00000000.tmp"));
  EXPECT_FALSE(chooser.IsFolderAcceptable(temp.Sub(".hidden/Music")));
  EXPECT_TRUE(facts.IsSameFolder(temp.Sub("Music"), temp.Sub("Music/")));
  // Two spellings of one folder must compare equal, first with a trailing slash and then through a
  // symbolic link, so comparing the path text would not be enough.
  std::filesystem::create_directory_symlink(temp.path + "/Music", temp.path + "/Link");
  EXPECT_TRUE(facts.IsSameFolder(temp.Sub("Music"), temp.Sub("Link")));
  EXPECT_FALSE(facts.IsSameFolder(temp.Sub("Music"), temp.Sub(".hidden")));
}

// Checks volume root, drive type and write access on a real mount. Mounting needs privileges, so
// the test is skipped where the system refuses it.
TEST(DlgSelectFolderTest, RealTmpfsMountIsARootAndReadOnlyMakesItUnwritable) {
  TempFolder temp;
  const std::string mountPoint = temp.path + "/volume";
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  // Declared after `temp`, so it is destroyed first and the volume is detached before TempFolder
  // deletes the tree. It also runs when an ASSERT leaves the test early.
  struct Unmount {
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    std::string path;
  } unmount{mountPoint};
  // Has to come after the mount: a folder made earlier would be covered by the new file system.
  std::filesystem::create_directories(mountPoint + "/Music");
  ZovSystemFolderFacts facts;
  const XpString root = temp.Sub("volume");
  EXPECT_TRUE(facts.IsVolumeRoot(root));
  // The volume root comes back with a trailing slash, just as FakeFolderFacts returns it.
  EXPECT_EQ(facts.GetVolumeRoot(temp.Sub("volume/Music")).ToUtf8(), mountPoint + "/");
  EXPECT_EQ(facts.GetDriveType(temp.Sub("volume/Music")), ZOV_DRIVE_RAMDISK);
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpString());
  EXPECT_FALSE(chooser.IsFolderAcceptable(root));
  EXPECT_TRUE(chooser.IsFolderAcceptable(temp.Sub("volume/Music")));
  // Remounting read-only changes nothing but write access, so the folder accepted just above must
  // now be refused. If the remount fails, the later checks mean nothing, hence ASSERT.
  ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  EXPECT_FALSE(chooser.IsFolderAcceptable(temp.Sub("volume/Music")));
  // A chooser without the page rules does not ask for write access and still accepts the read-only
  // folder.
  DlgSelectFolder plain(nullptr, facts, nullptr);
  EXPECT_TRUE(plain.IsFolderAcceptable(temp.Sub("volume/Music")));
}

// Looks up names that have no bus: tmpfs is a file system name, /dev/null is a character device
// and the last path is not expected to exist.
TEST(DlgSelectFolderTest, BusOfWhatIsNoBlockDeviceIsUnknown) {
  for (const char* device : {"", "tmpfs", "/dev/null", "/dev/no-such-disk"})
    EXPECT_EQ(ZovBlockDeviceBus(device), "") << device;
  TempFolder temp;
  ZovSystemFolderFacts facts;
  EXPECT_FALSE(facts.IsOnUsbOrFirewireBus(XpStringFromUtf8StdString(temp.path)));
  EXPECT_TRUE(facts.IsOwnedByUser(XpStringFromUtf8StdString(temp.path)));
  // A missing folder counts as not owned, unlike in FakeFolderFacts, which reports unlisted paths
  // as owned.
  EXPECT_FALSE(facts.IsOwnedByUser(temp.Sub("missing")));
}
