/*
 * Checks what is learned about a volume from its marker files, its file system identity and its
 * mount point. The tests work at three levels: plain files in a temporary tree, a FAT image probed
 * without mounting it, and real tmpfs or loop mounts. Those that need an external tool or the
 * right to mount skip when it is missing. Marker files are written through the tree, then read
 * back through objects built on the same paths.
 */
#include "XpVolume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTestTree.h"

namespace {

// A missing tool and a failing one both give false, which the callers turn into a skipped test.
bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Builds a zero-filled record that starts with "SM" and then sets single bytes by index, each of
// which must lie below size. The size argument allows a record that is one byte too short.
std::string Record(std::initializer_list<std::pair<int, unsigned char>> bytes, size_t size = 32) {
  std::string record(size, '\0');
  record[0] = 'S';
  record[1] = 'M';
  for (const auto& [index, value] : bytes) record[index] = static_cast<char>(value);
  return record;
}

TEST(XpVolumeTest, ModelConfigurationRecordsAreValidatedAndGated) {
  XpTestTree tree;
  // Validity and the gates are separate answers: the 31-byte record is invalid with both gates
  // open, while the one with a lower-case signature is invalid with both closed. Byte 3 at zero
  // closes the gates when byte 2 is 1 but not when it is 2. Byte 16 at 0x80 likewise gives flag 2
  // in the third case and 1 in the fourth.
  struct {
    std::string content;
    bool valid;
    bool gate7, gate4;
    int flag16;
  } cases[] = {
      {Record({{2, 1}, {3, 1}}), true, true, true, 0},
      {Record({{2, 1}, {3, 0}}), true, false, false, 2},
      {Record({{2, 1}, {3, 1}, {12, 0x90}, {16, 0x80}}), true, false, false, 2},
      {Record({{2, 2}, {3, 0}, {16, 0x80}}), true, true, true, 1},
      {Record({{2, 1}, {3, 1}}, 31), false, true, true, 0},
      {"sm" + Record({}).substr(2), false, false, false, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    tree.Write("MODELCFG.IND", cases[i].content);
    Xp_MODELCFG_IND_File record(tree.Path("MODELCFG.IND"));
    EXPECT_EQ(record.IsValid(), cases[i].valid) << "case " << i;
    EXPECT_EQ(record.IsGate7Open(), cases[i].gate7) << "case " << i;
    EXPECT_EQ(record.IsGate4Open(), cases[i].gate4) << "case " << i;
    EXPECT_EQ(record.GetFlag16(), cases[i].flag16) << "case " << i;
  }
  // Bytes 4 and 5 form a little-endian number, so 0x34 then 0x12 reads as 0x1234. In byte 18 the
  // value 0x40 sets bit 6 and leaves bit 7 clear.
  tree.Write("MODELCFG.IND", Record({{2, 1}, {3, 1}, {4, 0x34}, {5, 0x12}, {18, 0x40}}));
  Xp_MODELCFG_IND_File record(tree.Path("MODELCFG.IND"));
  EXPECT_EQ(record.GetValueAt4(), 0x1234);
  EXPECT_TRUE(record.IsFlag18Bit7Clear());
  EXPECT_FALSE(record.IsFlag18Bit6Clear());
  // Moving to a file that is not there must also drop the record read before, or the old values
  // would pass for the new path's.
  EXPECT_EQ(record.ResetPath(tree.Path("missing")), XP_E_FILE_NOT_FOUND);
  EXPECT_FALSE(record.IsValid());
}

TEST(XpVolumeTest, VolumeIdMarkerIsNineBytesInHex) {
  XpTestTree tree;
  // The length is given because the first byte is NUL; without it the string would be empty.
  tree.Write("VOLUMEID.IND", std::string("\x00\x01\x0A\xFF\x10\x20\x30\x40\x50", 9));
  Xp_VOLUMEID_IND_File marker(tree.Path("VOLUMEID.IND"));
  EXPECT_TRUE(marker.IsValid());
  EXPECT_EQ(marker.GetIdString().ToUtf8(), "00010aff1020304050");
  // Eight bytes are one short of a marker; the error must also clear the id read from the first
  // file.
  tree.Write("short", std::string(8, 'x'));
  EXPECT_EQ(marker.ResetPath(tree.Path("short")), XP_E_EOF);
  EXPECT_TRUE(marker.GetIdString().IsEmpty());
}

TEST(XpVolumeTest, MarkerFilesThatAreFifosReadAsInvalidWithoutHanging) {
  XpTestTree tree;
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(mkfifo(tree.Native("MODELCFG.IND").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(tree.Native("VOLUMEID.IND").c_str(), 0644), 0);
  // A generous watchdog turns a hang into a failure.
  const int code = XpRunInChild([&] {
    // If the alarm fires, its signal ends the child, XpRunInChild returns -1, and the comparison
    // with 0 fails while the test program itself goes on.
    alarm(30);
    const Xp_MODELCFG_IND_File record(tree.Path("MODELCFG.IND"));
    const Xp_VOLUMEID_IND_File marker(tree.Path("VOLUMEID.IND"));
    return !record.IsValid() && !marker.IsValid() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(XpVolumeTest, SerialTextFromTheFileSystemIdentity) {
  // The serial is eight lower-case hex digits without the dash. For ntfs they are the last eight
  // of sixteen, for ext4 the first eight of the UUID. A FAT serial of all zeros counts as none.
  struct {
    const char* type;
    const char* uuid;
    const char* serial;
  } cases[] = {
      {"vfat", "ABCD-1234", "abcd1234"},
      {"exfat", "0000-ABCD", "0000abcd"},
      {"ntfs", "0123456789ABCDEF", "89abcdef"},
      {"ext4", "3e6be9de-8139-11d1-9106-a43f08d823a6", "3e6be9de"},
      {"vfat", "0000-0000", ""},
      {"tmpfs", "", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpVolumeProbe probe;
    probe.fsType = cases[i].type;
    probe.uuid = cases[i].uuid;
    EXPECT_EQ(XpVolumeSerialText(probe), cases[i].serial) << "case " << i;
  }
}

TEST(XpVolumeTest, FatImageSerialIsReadByTheProbe) {
  XpTestTree tree;
  const std::string image = tree.Native("fat.img");
  // The image is an ordinary file, so formatting and probing it need no right to mount. The value
  // after -i is the serial expected back below, in lower case.
  if (!RunQuietly("truncate -s 2M " + image) || !RunQuietly("mkfs.fat -F 12 -i ABCD1234 -n QLNTEST " + image))
    GTEST_SKIP() << "mkfs.fat is not available";
  XpVolumeProbe probe;
  ASSERT_TRUE(XpProbeVolumeDevice(image, &probe));
  EXPECT_EQ(probe.fsType, "vfat");
  EXPECT_EQ(probe.version, "FAT12");
  EXPECT_EQ(probe.label, "QLNTEST");
  EXPECT_EQ(XpVolumeSerialText(probe), "abcd1234");
  EXPECT_FALSE(XpProbeVolumeDevice(tree.Native("missing.img"), &probe));
}

// Gives each test its own tmpfs at "vol", so marker files from one test cannot influence another.
// A skip in SetUp keeps the test body from running, and the tree's destructor detaches the mount.
class XpMountedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.MountTmpfs("vol")) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  XpTestTree tree_;
};

TEST_F(XpMountedVolumeTest, VolumeIsTheMountPointHoldingThePath) {
  // Neither the folder nor the file exists; the volume is found from the mount that would hold
  // them.
  XpVolume volume(tree_.Path("vol/Music/x.mp3"));
  EXPECT_EQ(volume.GetPath().ToUtf8(), tree_.Native("vol/"));
  EXPECT_EQ(volume.GetMount().fsType, "tmpfs");
  EXPECT_EQ(volume.GetName().ToUtf8(), "vol");
  EXPECT_FALSE(volume.IsRemote());
  EXPECT_FALSE(volume.IsCdRom());
  EXPECT_FALSE(volume.IsRemovableMedia());
  EXPECT_EQ(volume.GetFileSystemType(), XP_FS_OTHER);
  // The total is the size=1m that MountTmpfs asks for.
  EXPECT_EQ(volume.GetTotalBytes(), 1024 * 1024);
  EXPECT_GE(volume.GetUsedBytes(), 0);
  EXPECT_GT(volume.GetFreeBytesAvailable(), 0);
  EXPECT_EQ(volume.GetSizeOnDisk(0), 0);
  // Sizes are rounded up to whole blocks of 4096 bytes: 8193 needs three, which makes 12288, while
  // 0 needs none.
  EXPECT_EQ(volume.GetSizeOnDisk(1), 4096);
  EXPECT_EQ(volume.GetSizeOnDisk(8192), 8192);
  EXPECT_EQ(volume.GetSizeOnDisk(8193), 12288);
}

TEST_F(XpMountedVolumeTest, MediaKindComesFromMarkerFilesInOrder) {
  // The order shows where several markers are present: BLTINMEM.IND wins over FLSHMOOR.IND, which
  // wins over VORNCF.IND. A folder with a marker's name does not count. DATA/sysref must hold more
  // than "Flas", and MODELCFG.IND more than its two signature letters.
  struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    int kind;
  } cases[] = {
      {{}, {}, XP_MEDIA_UNKNOWN},
      {{{"FLSHMOOR.IND", ""}, {"VORNCF.IND", ""}}, {}, XP_MEDIA_FLASH_MOOR},
      {{{"VORNCF.IND", ""}}, {}, XP_MEDIA_VORN_CF},
      {{{"VORNCF.IND", ""}}, {"BLTINMEM.IND"}, XP_MEDIA_VORN_CF},
      {{{"BLTINMEM.IND", ""}, {"FLSHMOOR.IND", ""}}, {}, XP_MEDIA_BUILT_IN},
      {{{"DATA/sysref", "Flash memory"}, {"VORNCF.IND", ""}}, {}, XP_MEDIA_BUILT_IN},
      {{{"DATA/sysref", "Flas"}}, {}, XP_MEDIA_UNKNOWN},
      {{{"MODELCFG.IND", Record({})}}, {}, XP_MEDIA_BUILT_IN},
      {{{"MODELCFG.IND", "SM"}}, {}, XP_MEDIA_UNKNOWN},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const auto& [name, content] : cases[i].files) tree_.Write("vol/" + name, content);
    for (const auto& name : cases[i].folders) tree_.Folder("vol/" + name);
    EXPECT_EQ(XpVolume(tree_.Path("vol")).GetMediaKind(), cases[i].kind) << "case " << i;
    // The cases share one mount, so a marker left behind could decide the kind of the next case.
    std::filesystem::remove_all(tree_.Native("vol/DATA"));
    for (const char* name : {"FLSHMOOR.IND", "VORNCF.IND", "BLTINMEM.IND", "MODELCFG.IND"})
      std::filesystem::remove_all(tree_.Native("vol/") + name);
  }
}

TEST_F(XpMountedVolumeTest, VolumeIdFallsBackToMarkerThenToAKeptGuid) {
  XpVolume volume(tree_.Path("vol"));
  // A tmpfs has no serial and there is no marker yet, so this call creates an id and stores it.
  // Its 38 characters are the length of a GUID in braces.
  const std::string first = volume.GetVolumeId().ToUtf8();
  ASSERT_EQ(first.size(), 38u);
  EXPECT_EQ(first.front(), '{');
  EXPECT_EQ(first.back(), '}');
  const std::string kept = tree_.Read("vol/.VornVID");
  EXPECT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.substr(0, 38), first);
  // The 38 characters are followed by 90 NUL bytes, which fill the file up to 128.
  EXPECT_EQ(kept.find_first_not_of('\0', 38), std::string::npos);
  // A second object for another path on the same mount must read the stored id and not make a new
  // one.
  EXPECT_EQ(XpVolume(tree_.Path("vol/sub")).GetVolumeId().ToUtf8(), first);
  EXPECT_TRUE(XpIsHidden(tree_.Path("vol/.VornVID")));

  tree_.Write("vol/VOLUMEID.IND", std::string("\x00\x01\x0A\xFF\x10\x20\x30\x40\x50", 9));
  // The same object now answers with the marker, so the marker outranks the stored id and the
  // earlier answer is not held on to.
  EXPECT_EQ(volume.GetVolumeId().ToUtf8(), "00010aff1020304050");
}

TEST_F(XpMountedVolumeTest, AnUnreadableIdentityFileIsLeftAlone) {
  // A folder in the file's place makes it present but unreadable, which must not be treated like a
  // missing file: no id is given and nothing is replaced.
  tree_.Folder("vol/.VornVID");
  XpVolume volume(tree_.Path("vol"));
  EXPECT_TRUE(volume.GetVolumeId().IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(tree_.Native("vol/.VornVID")));
}

TEST_F(XpMountedVolumeTest, IdentityFilesPlantedAsLinksAreNotRead) {
  // The first nine bytes would pass as a volume marker, so following the link would show up as a
  // non-empty id.
  tree_.Write("secret", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09private text", 21));
  std::filesystem::create_symlink(tree_.Native("secret"), tree_.Native("vol/VOLUMEID.IND"));
  std::filesystem::create_symlink(tree_.Native("secret"), tree_.Native("vol/.VornVID"));
  EXPECT_TRUE(XpVolume(tree_.Path("vol")).GetVolumeId().IsEmpty());
  EXPECT_TRUE(XpIsSymbolicLink(tree_.Path("vol/.VornVID")));
}

TEST(XpFatVolumeTest, LoopMountedFatVolumesAreRecognised) {
  XpTestTree tree;
  // Both volumes get the same marker file, but only the FAT12 one is expected to count as
  // removable media.
  struct {
    const char* fatSize;
    int type;
    bool removableWithMarker;
  } cases[] = {{"12", XP_FS_FAT, true}, {"32", XP_FS_FAT32, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string image = tree.Native("fat" + std::to_string(i) + ".img");
    const std::string mountPoint = tree.Native("mnt" + std::to_string(i));
    tree.Folder("mnt" + std::to_string(i));
    if (!RunQuietly("truncate -s 40M " + image) ||
        !RunQuietly(std::string("mkfs.fat -F ") + cases[i].fatSize + " -i ABCD1234 " + image))
      GTEST_SKIP() << "mkfs.fat is not available";
    if (!RunQuietly("mount -o loop " + image + " " + mountPoint))
      GTEST_SKIP() << "loop mounting a FAT image is not possible here (no vfat support or no privilege)";
    const XpString root = XpStringFromUtf8StdString(mountPoint);
    XpVolume volume(root);
    EXPECT_TRUE(XpIsFatVolumePath(XpPathCombine(root, u"Music")));
    EXPECT_EQ(volume.GetFileSystemType(), cases[i].type) << "case " << i;
    EXPECT_EQ(volume.GetVolumeId().ToUtf8(), "abcd1234") << "case " << i;
    tree.Write("mnt" + std::to_string(i) + "/FLSHMOOR.IND", "");
    if (!volume.IsRemote() && !volume.IsCdRom()) {
      EXPECT_EQ(volume.IsRemovableMedia(), cases[i].removableWithMarker) << "case " << i;
    }
    // This mount was made by a command and not by the tree, whose destructor detaches only its own
    // mounts, so it is undone here.
    RunQuietly("umount " + mountPoint);
  }
}

}  // namespace
