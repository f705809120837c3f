/*
 * Exercises the plist dictionary from parsing to saving, by string and by file, and checks the
 * results, the values and the exact text written. Elements are addressed by slash-separated paths
 * from the root dictionary, then read or changed through the element pointer that the lookup
 * returns. Python's plistlib serves as an independent writer and reader of the same format, so
 * python3 has to be on the path. The fixture gives the tests a temporary folder and a fixed time
 * zone, on which the expected dates depend. The decimal comma test needs localedef and skips
 * itself without it.
 */
#include "XpIni.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <clocale>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the test in a fixed zone east of UTC without daylight saving, so UTC and local differ.
class XpIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so hadTz_ records which
    // of the two TearDown has to restore.
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library read TZ again; changing the environment variable alone need not affect
    // later local time conversions.
    tzset();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qln-plist-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    // Needed after the restore as well, or later tests in this process would go on converting in
    // Tokyo time.
    tzset();
    std::filesystem::remove_all(folder_);
  }
  static XpString Wide(const std::string& text) { return XpNarrowToWide(XpStringA(text.c_str())); }
  // The script is put between single quotes for the shell, so it must not contain a single quote
  // itself; the callers use double quotes inside. Error output is merged into the returned text
  // and the exit status is dropped, so a Python failure shows up as a traceback in the string that
  // the caller compares.
  static std::string Python(const std::string& script) {
    std::string command = "python3 -c '" + script + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
  }

  std::string folder_;
  std::string savedTz_;
  bool hadTz_ = false;
};

// Starting from an XpString makes the additions string concatenation; two bare literals could not
// be added.
XpString Doc(const char16_t* body) {
  return XpString(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">") + body + u"</plist>";
}

// Puts depth arrays inside each other under the single key "a", so a successful load yields one
// root entry whatever the depth.
XpString DeeplyNested(int depth) {
  std::u16string body = u"<dict><key>a</key>";
  for (int i = 0; i < depth; ++i) body += u"<array>";
  for (int i = 0; i < depth; ++i) body += u"</array>";
  return Doc((body + u"</dict>").c_str());
}

// Each row pairs a document with the load result and the number of root entries left afterwards,
// because a failed load can still leave entries behind.
TEST_F(XpIniTest, DocumentLevelResults) {
  struct Case {
    XpString text;
    XpResult result;
    int count;
  };
  // An empty key or a stray element between the pairs ends the root dictionary with
  // XP_E_INI_NOT_PLIST but keeps what was read before it: "a" is stored, "b" is not, count 1. The
  // same empty key in a nested dictionary does not fail the load, and both root entries remain. An
  // unknown value element costs an entry without being an error, a key without a value is ignored,
  // and a repeated key counts once.
  const Case cases[] = {
      {Doc(u"<dict><key>a</key><integer>1</integer></dict>"), XP_S_OK, 1},
      {Doc(u"<array><integer>1</integer></array>"), XP_E_INI_NOT_PLIST, 0},
      {u"<dict><key>a</key><integer>1</integer></dict>", XP_E_INI_NOT_PLIST, 0},
      {u"this is not XML", XP_E_INI_PARSE, 0},
      {u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict><key>\u00E9</key><true/></dict></plist>", XP_S_OK, 1},
      {Doc(u"<dict><key>a</key>"), XP_E_INI_PARSE, 0},
      {Doc(u"<array/><dict><key>a</key><true/></dict>"), XP_S_OK, 1},
      {Doc(u"<dict><key>a</key><true/><key>end</key></dict>"), XP_S_OK, 1},
      {Doc(u"<dict><!-- c --><key>a</key><!-- c --><true/></dict>"), XP_S_OK, 1},
      {Doc(u"<dict><key>a</key><true/><key></key><false/><key>b</key><false/></dict>"), XP_E_INI_NOT_PLIST, 1},
      {Doc(u"<dict><key>a</key><true/><string>x</string><key>b</key><false/></dict>"), XP_E_INI_NOT_PLIST, 1},
      {Doc(u"<dict><key>a</key><dict><key></key><true/></dict><key>b</key><false/></dict>"), XP_S_OK, 2},
      {Doc(u"<dict><key>a</key><unknown/><key>b</key><false/></dict>"), XP_S_OK, 1},
      {Doc(u"<dict><key>a</key><date></date><key>b</key><false/></dict>"), XP_S_OK, 2},
      {Doc(u"<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"), XP_S_OK, 1},
      {DeeplyNested(200), XP_S_OK, 1},
      // The parser's nesting cap bounds the recursion of the readers.
      {DeeplyNested(1000), XP_E_INI_PARSE, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpIniDict dict;
    // Gives the dictionary an entry before loading. The rows that expect 0 show that a load drops
    // earlier contents even when it fails.
    dict.Add(u"stale", XP_INI_BOOL, 1);
    EXPECT_EQ(dict.LoadText(cases[i].text), cases[i].result) << "case " << i;
    EXPECT_EQ(dict.GetCount(), cases[i].count) << "case " << i;
  }
}

// Loads one dictionary with a value of each scalar kind plus awkward spellings, then reads them
// back through the typed getters.
TEST_F(XpIniTest, ValuesAreReadByElementName) {
  XpIniDict dict;
  ASSERT_EQ(dict.LoadText(Doc(u"<dict>"
                              u"<key>big</key><integer>4294967296</integer>"
                              u"<key>neg</key><integer> -12abc</integer>"
                              u"<key>huge</key><integer>99999999999999999999</integer>"
                              u"<key>real</key><real>1.5</real>"
                              u"<key>exp</key><real>-2.5e3</real>"
                              u"<key>text</key><string>a &amp; b &lt; c</string>"
                              u"<key>empty</key><string/>"
                              u"<key>data</key><data>QUJD</data>"
                              u"<key>utc</key><date>2014-09-10T12:34:56Z</date>"
                              u"<key>colons</key><date>2014:09:10T12:34:56Z</date>"
                              u"<key>local</key><date>2014-09-10T12:34:56</date>"
                              u"<key>badDate</key><date>0099-01-01T00:00:00Z</date>"
                              u"<key>dup</key><string>first</string><key>dup</key><string>second</string>"
                              u"<key>yes</key><true/>"
                              u"</dict>")),
            XP_S_OK);
  std::int64_t i64 = 0;
  // Starts at 7 so that the 0 expected below shows that GetInt32 writes its output even when it
  // reports a range error.
  std::int32_t i32 = 7;
  // 4294967296 is 2 to the power of 32: it fits the 64-bit getter and is out of range for the
  // 32-bit one.
  ASSERT_EQ(dict.Find(u"big")->GetInt64(i64), XP_S_OK);
  EXPECT_EQ(i64, 4294967296LL);
  EXPECT_EQ(dict.Find(u"big")->GetInt32(i32), XP_E_INI_RANGE);
  EXPECT_EQ(i32, 0);
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "
  // -12abc" gives -12.
  dict.Find(u"neg")->GetInt64(i64);
  EXPECT_EQ(i64, -12);
  // Twenty nines exceed 64 bits, and the value is clamped to the largest one instead of wrapping
  // round.
  dict.Find(u"huge")->GetInt64(i64);
  EXPECT_EQ(i64, INT64_MAX);
  double real = 0;
  dict.Find(u"real")->GetReal(real);
  EXPECT_EQ(real, 1.5);
  dict.Find(u"exp")->GetReal(real);
  EXPECT_EQ(real, -2500.0);
  XpString text;
  dict.Find(u"text")->GetString(text);
  EXPECT_EQ(text, XpString(u"a & b < c"));
  dict.Find(u"empty")->GetString(text);
  EXPECT_EQ(text, XpString(u""));
  XpMemoryFile memory;
  // Twelve old bytes and a moved position: the checks below need the old contents gone and the
  // position back at 0.
  memory.Write("old contents", 12, nullptr);
  // The element text is handed out undecoded, so the four characters QUJD arrive and not the three
  // bytes they encode.
  ASSERT_EQ(dict.Find(u"data")->GetData(memory), XP_S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.GetBuffer()), memory.GetSize()), "QUJD");
  EXPECT_EQ(memory.Tell(), 0);
  // Tokyo is nine hours ahead of UTC.
  XpDateTime date;
  // Both spellings end in Z and are therefore shifted from UTC: 12:34:56 plus nine hours is
  // 21:34:56. Colons in the date part are accepted like dashes.
  for (const char16_t* key : {u"utc", u"colons"}) {
    dict.Find(key)->GetDate(date);
    EXPECT_EQ(XpDateTimeToCompactText(date), XpString(u"20140910T213456")) << XpString(key).ToUtf8();
  }
  // Without the trailing Z the time counts as local already and is not shifted.
  dict.Find(u"local")->GetDate(date);
  EXPECT_EQ(XpDateTimeToCompactText(date), XpString(u"20140910T123456"));
  // The year 0099 still produces an element, and it is the date read from it that is invalid.
  // Callers have to test IsValid, not just the pointer.
  ASSERT_TRUE(dict.Find(u"badDate"));
  dict.Find(u"badDate")->GetDate(date);
  EXPECT_FALSE(date.IsValid());
  // With a repeated key the first value stays and the later one is ignored.
  dict.Find(u"dup")->GetString(text);
  EXPECT_EQ(text, XpString(u"first"));
  bool flag = false;
  dict.Find(u"yes")->GetBool(flag);
  EXPECT_TRUE(flag);
}

// Compares the whole output, so any change in spacing, number format, escaping or key order breaks
// this test.
TEST_F(XpIniTest, WrittenDocumentHasExactText) {
  XpIniDict dict;
  ASSERT_EQ(dict.Add(u"a", XP_INI_BOOL, 1), XP_S_OK);
  // The initial value passed to Add is an integer, so a real, like data and dates, is created
  // first and filled through its own setter.
  ASSERT_EQ(dict.Add(u"B", XP_INI_REAL, 0), XP_S_OK);
  dict.Find(u"B")->SetReal(1.5);
  ASSERT_EQ(dict.Add(u"C", XP_INI_DATA, 0), XP_S_OK);
  XpMemoryFile chunk;
  // Written data is encoded to Base64: the bytes 01 AB become "Aas=". Loaded data, by contrast,
  // keeps its characters.
  const unsigned char chunkBytes[] = {0x01, 0xAB};
  chunk.Write(chunkBytes, 2, nullptr);
  ASSERT_EQ(static_cast<XpIniMemChunk*>(dict.Find(u"C"))->SetData(chunk), XP_S_OK);
  ASSERT_EQ(dict.Add(u"D", XP_INI_DATE, 0), XP_S_OK);
  // The setter takes local time and the file holds UTC, so 21:34:56 in Tokyo is written as
  // 12:34:56Z.
  static_cast<XpIniDate*>(dict.Find(u"D"))->SetDate(XpDateTime(2014, 9, 10, 21, 34, 56));
  ASSERT_EQ(dict.Add(u"E", XP_INI_ARRAY, 0), XP_S_OK);
  // Index -1 appends to the array, so the three additions come out in the order in which they are
  // made here.
  ASSERT_EQ(dict.Add(u"E/-1", XP_INI_INT, -42), XP_S_OK);
  ASSERT_EQ(dict.Add(u"E/-1", XP_INI_STRING, XpIniTextValue(u"x<&>\u00E9")), XP_S_OK);
  ASSERT_EQ(dict.Add(u"E/-1", XP_INI_DICT, 0), XP_S_OK);
  // The value is not zero as a 64-bit number, but its low 32 bits are, and it is expected to be
  // written as false.
  ASSERT_EQ(dict.Add(u"F", XP_INI_BOOL, 0x100000000LL), XP_S_OK);
  XpString text;
  ASSERT_EQ(dict.SaveText(text), XP_S_OK);
  // Keys come out sorted by character code, capitals before "a", not in the order added. Reals
  // carry fifteen decimals, and an empty dictionary collapses to a single tag.
  EXPECT_EQ(text.ToUtf8(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<plist version=\"1.0\"><dict>"
            "<key>B</key><real>1.500000000000000</real>"
            "<key>C</key><data>Aas=</data>"
            "<key>D</key><date>2014-09-10T12:34:56Z</date>"
            "<key>E</key><array><integer>-42</integer><string>x&lt;&amp;&gt;\u00E9</string><dict/></array>"
            "<key>F</key><false/>"
            "<key>a</key><true/>"
            "</dict></plist>\n");
}

// A path part names a key while the walk is in a dictionary and a zero-based index while it is in
// an array. The steps build on each other, so their order matters.
TEST_F(XpIniTest, PathsAddressNestedElements) {
  XpIniDict dict;
  ASSERT_EQ(dict.LoadText(Doc(u"<dict><key>Tracks</key><dict><key>1234</key><dict><key>Name</key>"
                              u"<string>Song</string></dict></dict><key>Playlists</key><array>"
                              u"<string>first</string><string>second</string></array></dict>")),
            XP_S_OK);
  XpString text;
  ASSERT_TRUE(dict.Find(u"Tracks/1234/Name"));
  dict.Find(u"Tracks/1234/Name")->GetString(text);
  EXPECT_EQ(text, XpString(u"Song"));
  ASSERT_TRUE(dict.Find(u"Playlists/0"));
  dict.Find(u"Playlists/0")->GetString(text);
  EXPECT_EQ(text, XpString(u"first"));
  // An index equal to the count and a missing parent both give a null pointer, so callers must
  // test before using the result.
  EXPECT_FALSE(dict.Find(u"Playlists/2"));
  EXPECT_FALSE(dict.Find(u"Missing/0"));

  // Adding under an existing dictionary key is refused and leaves the old value; it never
  // overwrites.
  EXPECT_EQ(dict.Add(u"Tracks/1234/Name", XP_INI_STRING, XpIniTextValue(u"other")), XP_E_INI_KEY_EXISTS);
  dict.Find(u"Tracks/1234/Name")->GetString(text);
  EXPECT_EQ(text, XpString(u"Song"));
  // Points into the dictionary and is used again after later additions and removals, so changing
  // the children must not move the array element.
  XpIniElement* list = dict.Find(u"Playlists");
  // An index equal to the count appends, here 2 with two items. Index 4 with three items is
  // refused and the count stays 3.
  EXPECT_EQ(list->Insert(2, XP_INI_STRING, XpIniTextValue(u"third")), XP_S_OK);
  EXPECT_EQ(list->Insert(4, XP_INI_STRING, 0), XP_E_INI_NOT_FOUND);
  EXPECT_EQ(list->GetCount(), 3);
  // On an array, Add with an index inserts in front of that item instead of reporting a clash, so
  // the list is now 5, first, second, third.
  EXPECT_EQ(dict.Add(u"Playlists/0", XP_INI_INT, 5), XP_S_OK);
  std::int64_t value = 0;
  dict.Find(u"Playlists/0")->GetInt64(value);
  EXPECT_EQ(value, 5);
  // Takes out "first", and the items behind it move down, so index 1 now holds "second".
  EXPECT_EQ(dict.Remove(u"Playlists/1"), XP_S_OK);
  dict.Find(u"Playlists/1")->GetString(text);
  EXPECT_EQ(text, XpString(u"second"));
  // Three items remain, so 3 is past the end. Unlike Insert, RemoveAt does not accept an index
  // equal to the count.
  EXPECT_EQ(list->RemoveAt(3), XP_E_INI_NOT_FOUND);
  EXPECT_EQ(dict.Remove(u"Tracks/1234"), XP_S_OK);
  EXPECT_EQ(dict.Remove(u"Tracks/1234"), XP_E_INI_NOT_FOUND);
  EXPECT_EQ(dict.Add(u"new", 8, 0), XP_E_INI_BAD_TYPE);
  // Parents on the path are not created on the way; they have to exist before a child is added.
  EXPECT_EQ(dict.Add(u"Missing/x", XP_INI_INT, 0), XP_E_INI_NOT_FOUND);
  // Elements of all kinds offer the same calls, and one that does not fit the kind returns an
  // error instead of converting.
  EXPECT_EQ(list->SetInt(1), XP_E_INI_NOT_SUPPORTED);
  EXPECT_EQ(list->GetString(text), XP_E_INI_NOT_SUPPORTED);
  EXPECT_EQ(dict.Find(u"Playlists/0")->Add(u"x", XP_INI_INT, 0), XP_E_INI_NOT_SUPPORTED);
}

// Character codes decide the order: A, B, underscore, a, b, then the accented letter. A
// language-aware sort would put the two cases of a letter together.
TEST_F(XpIniTest, KeysAreWrittenInOrdinalOrder) {
  XpIniDict dict;
  for (const char16_t* key : {u"b", u"a", u"\u00E9", u"B", u"_", u"A"}) dict.Add(key, XP_INI_BOOL, 1);
  std::vector<XpString> keys = dict.GetKeys();
  std::vector<XpString> expected{u"A", u"B", u"_", u"a", u"b", u"\u00E9"};
  EXPECT_EQ(keys, expected);
}

// Checks the output against a separate implementation, which would catch an error that our own
// reader and writer share.
TEST_F(XpIniTest, PythonPlistlibReadsWhatIsWrittenHere) {
  XpIniDict dict;
  // Too large for 32 bits, so a narrowing anywhere between Add and the file would change it.
  dict.Add(u"int", XP_INI_INT, -9000000000LL);
  dict.Add(u"real", XP_INI_REAL, 0);
  dict.Find(u"real")->SetReal(-0.25);
  dict.Add(u"text", XP_INI_STRING, XpIniTextValue(u"caf\u00E9 & <tags> \U0001F600"));
  dict.Add(u"data", XP_INI_DATA, 0);
  static_cast<XpIniMemChunk*>(dict.Find(u"data"))->SetBytes({0x00, 0xFF, 0x10, 0x80, 0x7F});
  dict.Add(u"date", XP_INI_DATE, 0);
  // Eight in the morning in Tokyo is 23:00 UTC on the day before, so the conversion also has to
  // carry across the month and the year.
  static_cast<XpIniDate*>(dict.Find(u"date"))->SetDate(XpDateTime(2024, 1, 1, 8, 0, 0));
  dict.Add(u"list", XP_INI_ARRAY, 0);
  dict.Add(u"list/-1", XP_INI_BOOL, 1);
  dict.Add(u"list/-1", XP_INI_DICT, 0);
  // Index 1 is the dictionary just appended after the boolean; the path goes through the array
  // into it.
  dict.Add(u"list/1/inner", XP_INI_BOOL, 0);
  std::string path = folder_ + "/written.plist";
  ASSERT_EQ(dict.SaveFile(Wide(path)), XP_S_OK);
  std::string out = Python("import plistlib; d = plistlib.load(open(\"" + path +
                           "\", \"rb\")); "
                           "print(sorted(d.items()))");
  // The items are sorted in Python, so this comparison does not depend on the key order in the
  // file.
  EXPECT_EQ(out,
            "[('data', b'\\x00\\xff\\x10\\x80\\x7f'), ('date', datetime.datetime(2023, 12, 31, 23, 0)), "
            "('int', -9000000000), ('list', [True, {'inner': False}]), ('real', -0.25), "
            "('text', 'caf\u00E9 & <tags> \U0001F600')]\n");
}

TEST_F(XpIniTest, FilesWrittenByPlistlibAreReadHere) {
  std::string path = folder_ + "/python.plist";
  // The script prints nothing on success, so the empty output required below also catches a
  // traceback.
  std::string out = Python(
      "import plistlib, datetime; plistlib.dump({"
      "\"Tracks\": {\"1234\": {\"Name\": \"Caf\\u00e9\", \"Size\": 4294967296, \"Rating\": 2.5,"
      " \"Date Added\": datetime.datetime(2014, 9, 10, 12, 34, 56), \"Explicit\": True}},"
      " \"Playlists\": [{\"Name\": \"Mix\", \"Items\": [1, 2]}],"
      " \"Blob\": b\"AB\"}, open(\"" +
      path + "\", \"wb\"))");
  ASSERT_EQ(out, "");
  // Create returns a heap object that is given up through Release, while the other tests keep
  // their dictionaries on the stack.
  XpIniDict* dict = XpIniDict::Create();
  ASSERT_TRUE(dict);
  ASSERT_EQ(dict->LoadFile(Wide(path)), XP_S_OK);
  XpString text;
  dict->Find(u"Tracks/1234/Name")->GetString(text);
  EXPECT_EQ(text, XpString(u"Caf\u00E9"));
  std::int64_t size = 0;
  dict->Find(u"Tracks/1234/Size")->GetInt64(size);
  EXPECT_EQ(size, 4294967296LL);
  double rating = 0;
  dict->Find(u"Tracks/1234/Rating")->GetReal(rating);
  EXPECT_EQ(rating, 2.5);
  XpDateTime added;
  dict->Find(u"Tracks/1234/Date Added")->GetDate(added);
  // plistlib writes the time it is given with a trailing Z, so nine hours are added on reading.
  EXPECT_EQ(XpDateTimeToCompactText(added), XpString(u"20140910T213456"));
  bool explicitFlag = false;
  dict->Find(u"Tracks/1234/Explicit")->GetBool(explicitFlag);
  EXPECT_TRUE(explicitFlag);
  dict->Find(u"Playlists/0/Name")->GetString(text);
  EXPECT_EQ(text, XpString(u"Mix"));
  EXPECT_EQ(dict->Find(u"Playlists/0/Items")->GetCount(), 2);
  // Data keeps its Base64 characters, line breaks included: readers decode them themselves.
  const auto& bytes = static_cast<XpIniMemChunk*>(dict->Find(u"Blob"))->GetBytes();
  // plistlib sets data on a line of its own, indented by a tab, and that white space is part of
  // the stored bytes. The string is compared before Release because the bytes belong to the
  // element.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\n\tQUI=\n\t");
  dict->Release();
}

// The document type declaration does not fail the load, but neither the file contents nor the
// nested entity text may reach a value.
TEST_F(XpIniTest, EntitiesAndExternalResourcesAreNeverExpanded) {
  std::string secret = folder_ + "/secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  XpIniDict dict;
  // Entity b refers ten times to the ten letters of a, so expanding it would give 100 letters;
  // finding ten in a row is enough to detect that.
  XpString document = Wide("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://" + secret +
                           "\">"
                           "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                           "<plist version=\"1.0\"><dict><key>x</key><string>&xxe;</string>"
                           "<key>y</key><string>&b;</string></dict></plist>");
  ASSERT_EQ(dict.LoadText(document), XP_S_OK);
  XpString text;
  dict.Find(u"x")->GetString(text);
  // Looks for the marker instead of comparing the full value, so the test does not fix what stands
  // in place of an unexpanded entity.
  EXPECT_EQ(text.ToUtf8().find("TOPSECRET"), std::string::npos);
  dict.Find(u"y")->GetString(text);
  EXPECT_EQ(text.ToUtf8().find("aaaaaaaaaa"), std::string::npos);
}

TEST_F(XpIniTest, FileErrorsAreReportedAndLeaveNoPartialFile) {
  XpIniDict dict;
  // A missing file in an existing folder and a missing folder have different results, for loading
  // as well as for saving.
  EXPECT_EQ(dict.LoadFile(Wide(folder_ + "/missing.plist")), XP_E_FILE_NOT_FOUND);
  std::string garbage = folder_ + "/garbage.plist";
  std::ofstream(garbage) << "<plist><dict>";
  EXPECT_EQ(dict.LoadFile(Wide(garbage)), XP_E_INI_PARSE);

  dict.Add(u"k", XP_INI_INT, 1);
  EXPECT_EQ(dict.SaveFile(Wide(folder_ + "/no/such/folder/out.plist")), XP_E_PATH_NOT_FOUND);
  XpIniDict other;
  EXPECT_EQ(other.LoadFile(Wide(folder_ + "/no/such/folder/in.plist")), XP_E_PATH_NOT_FOUND);
  std::string target = folder_ + "/out.plist";
  // The target exists before the save, so this also covers replacing a file.
  std::ofstream(target) << "previous";
  ASSERT_EQ(dict.SaveFile(Wide(target)), XP_S_OK);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    (void)entry;
    ++files;
  }
  // The folder should hold garbage.plist and out.plist; a temporary file left behind by either
  // save would make it three.
  EXPECT_EQ(files, 2u);
  XpIniDict again;
  ASSERT_EQ(again.LoadFile(Wide(target)), XP_S_OK);
  EXPECT_EQ(again.GetCount(), 1);
}

// Control characters that XML 1.0 forbids even as references must fail the save before the target
// is touched, while tab, line feed and carriage return have to survive a round trip.
TEST_F(XpIniTest, TextXmlCannotCarryFailsTheSaveAndKeepsTheOldFile) {
  std::string target = folder_ + "/kept.plist";
  std::ofstream(target) << "previous";
  struct Case {
    std::u16string key;
    std::u16string text;
    XpResult result;
  };
  // A raw carriage return would be read back as a line feed by an XML parser, so it survives only
  // if written as a character reference. The text with the embedded null is built with its length,
  // 10, because the literal would otherwise end at the null.
  const Case cases[] = {
      {u"k", u"tab\tline\ncr\r", XP_S_OK}, {u"cr\rkey", u"x", XP_S_OK},
      {u"k", u"bell\a", XP_E_INI_FAIL},    {u"k", std::u16string(u"nul\0inside", 10), XP_E_INI_FAIL},
      {u"k", u"\uFFFE", XP_E_INI_FAIL},    {u"esc\x1B", u"x", XP_E_INI_FAIL},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpIniDict dict;
    dict.Add(u"list", XP_INI_ARRAY, 0);
    // The view carries the length along, so a null inside the text is not taken as its end.
    XpString key{std::u16string_view(cases[i].key)};
    XpString text{std::u16string_view(cases[i].text)};
    ASSERT_EQ(dict.Add(key, XP_INI_STRING, 0), XP_S_OK) << "case " << i;
    dict.Find(key)->SetString(text);
    // The same text also goes into an array, so nested strings are covered along with those
    // directly in the root dictionary.
    dict.Add(u"list/-1", XP_INI_STRING, 0);
    dict.Find(u"list/0")->SetString(text);
    XpString saved;
    EXPECT_EQ(dict.SaveText(saved), cases[i].result) << "case " << i;
    EXPECT_EQ(dict.SaveFile(Wide(target)), cases[i].result) << "case " << i;
    XpIniDict again;
    if (cases[i].result != XP_S_OK) {
      // After a refused save the target must still have its old contents, neither emptied nor half
      // written.
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous") << "case " << i;
      continue;
    }
    ASSERT_EQ(again.LoadFile(Wide(target)), XP_S_OK) << "case " << i;
    XpString read;
    ASSERT_TRUE(again.Find(key)) << "case " << i;
    again.Find(key)->GetString(read);
    EXPECT_EQ(read, text) << "case " << i;
    // The successful save replaced the file, so the old contents are put back for the next row.
    std::ofstream(target) << "previous";
  }
}

// Compiles a locale whose decimal point is a comma; empty when the tools for it are missing.
std::string CommaLocale(const std::string& folder) {
  std::string source = folder + "/comma.def";
  std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                           "END LC_NUMERIC\n";
  std::string command = "localedef -c -i " + source + " -f ANSI_X3.4-1968 " + folder + "/qq_QQ >/dev/null 2>&1";
  // Missing categories make localedef warn and exit non-zero; the numeric one is all we need.
  [[maybe_unused]] int status = std::system(command.c_str());
  // Success is judged by the compiled file, since the exit status says nothing here.
  if (!std::filesystem::exists(folder + "/qq_QQ/LC_NUMERIC")) return "";
  // Makes setlocale search this folder. It stays set on return, so the caller has to remove it.
  setenv("LOCPATH", folder.c_str(), 1);
  return "qq_QQ";
}

TEST_F(XpIniTest, NumbersIgnoreTheUsersDecimalComma) {
  std::string name = CommaLocale(folder_);
  // Copied into a string because a later setlocale call may overwrite the buffer that this one
  // returns.
  std::string saved = setlocale(LC_ALL, nullptr);
  if (name.empty() || !setlocale(LC_ALL, name.c_str())) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma could be made (localedef)";
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Proves that the comma is really in force; otherwise the checks below would pass without
  // testing anything.
  EXPECT_STREQ(probe, "1,5");
  XpIniDict dict;
  dict.Add(u"r", XP_INI_REAL, 0);
  dict.Find(u"r")->SetReal(1.5);
  XpString text;
  // EXPECT and not ASSERT until the locale is restored: ASSERT would leave the function at once
  // and the comma would stay in force for later tests.
  EXPECT_EQ(dict.SaveText(text), XP_S_OK);
  XpIniDict read;
  EXPECT_EQ(read.LoadText(Doc(u"<dict><key>r</key><real>2.25</real></dict>")), XP_S_OK);
  setlocale(LC_ALL, saved.c_str());
  unsetenv("LOCPATH");
  EXPECT_NE(text.ToUtf8().find("<real>1.500000000000000</real>"), std::string::npos) << text.ToUtf8();
  double value = 0;
  ASSERT_TRUE(read.Find(u"r"));
  read.Find(u"r")->GetReal(value);
  EXPECT_EQ(value, 2.25);
}

// Both directions report failure on this platform, so callers have to check the result.
TEST_F(XpIniTest, ClipboardHasNoLinuxCounterpart) {
  XpIniDict dict;
  EXPECT_EQ(dict.ImportFromClipboard(49161), XP_E_FAIL);
  EXPECT_EQ(dict.ExportToClipboard(49161), XP_E_FAIL);
}

TEST_F(XpIniTest, MemoryChunkDataReplacesTheContentsOfAnyMemoryFile) {
  XpIniDict dict;
  ASSERT_EQ(dict.LoadText(XpString(u"<plist version=\"1.0\"><dict><key>full</key><data>AAEC</data>"
                                   u"<key>empty</key><data></data></dict></plist>")),
            XP_S_OK);
  // The cast does not check the element kind, so it relies on these keys holding data elements. A
  // null from Find stays null and is caught below.
  auto* full = static_cast<XpIniMemChunk*>(dict.Find(u"full"));
  auto* empty = static_cast<XpIniMemChunk*>(dict.Find(u"empty"));
  ASSERT_TRUE(full && empty);

  XpMemoryFile fresh;  // no buffer yet
  ASSERT_EQ(full->GetData(fresh), XP_S_OK);
  // The characters as they stand: callers decode Base64 themselves.
  ASSERT_EQ(fresh.GetSize(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh.GetBuffer()), 4), "AAEC");
  EXPECT_EQ(fresh.Tell(), 0);

  XpMemoryFile used;
  std::uint64_t written = 0;
  // Seventeen bytes are more than the four that replace them, so a size of 4 shows that the file
  // is cut and not just overwritten at the front.
  used.Write("previous contents", 17, &written);
  ASSERT_EQ(full->GetData(used), XP_S_OK);
  EXPECT_EQ(used.GetSize(), 4);

  // Empty data is a success that empties the target, not an error that leaves it alone.
  ASSERT_EQ(empty->GetData(used), XP_S_OK);
  EXPECT_EQ(used.GetSize(), 0);
  XpMemoryFile another;
  EXPECT_EQ(empty->GetData(another), XP_S_OK);
  EXPECT_EQ(another.GetSize(), 0);
}

}  // namespace
