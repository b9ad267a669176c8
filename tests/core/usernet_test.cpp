// The file layout, the text rule, the status texts, the opener and the
// access test by path.
#include "usernet_fixture.h"

using namespace kxtest;

namespace {

// Pins down the byte layout of the usernet file, the status texts, and how the file is opened,
// closed and tested for access. The layout and text tests work on plain buffers and tables, while
// the UsernetFile tests use a real file in the fixture's temporary directory. Two pieces of shared
// state matter: NodeRecordOffset takes the node count from the global nodeFileHeader, and
// TestUsernetAccess takes its path from the settings block, so a test must set these before it
// calls them.
TEST(UsernetLayout, RecordOffsets) {
  struct Case {
    unsigned nodeCount;
    // Six header bytes plus two bit areas of one bit per node, each rounded up to whole bytes: 9
    // nodes need 2 bytes per area, so 6 + 2 * 2 = 10.
    uint32_t area;
    uint32_t node2;
  } cases[] = {{0, 6, 6 + 189},    {1, 8, 197},    {8, 8, 197},     {9, 10, 199},
               {10, 10, 199},      {16, 10, 199},  {17, 12, 201},   {64, 22, 211},
               {65535, 6 + 2 * 8192, 6 + 2 * 8192 + 189}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeCount);
    EXPECT_EQ(recordAreaOffset(c.nodeCount), c.area);
    EXPECT_EQ(RecordOffsetFor(c.nodeCount, 1), c.area);
    EXPECT_EQ(RecordOffsetFor(c.nodeCount, 2), c.node2);
  }
  // With 17 nodes the records start at 12, and two records of 189 bytes lie before node 3: 12 +
  // 378 = 390.
  EXPECT_EQ(RecordOffsetFor(17, 3), 390u);
  // The highest node of the largest count gives 12402316, far beyond 16 bits, so the offset has to
  // be computed in a wider type.
  EXPECT_EQ(RecordOffsetFor(65535, 65535), 6u + 2u * 8192u + 65534u * 189u);

  // This test has no fixture to prepare the header, so it sets the count itself; 9 nodes put the
  // first record at 10.
  nodeFileHeader.nodeCount = 9;
  EXPECT_EQ(NodeRecordOffset(1), 10u);
  EXPECT_EQ(NodeRecordOffset(4), 10u + 3u * 189u);
}

TEST(UsernetLayout, HeaderDecodesLittleEndianAndRoundTrips) {
  const uint8_t bytes[NODE_HEADER_SIZE] = {0x9B, 0x00, 0x34, 0x12, 0xAA, 0x55};
  NodeFileHeader h;
  DecodeNodeFileHeader(bytes, &h);
  EXPECT_EQ(h.version, 155);
  EXPECT_EQ(h.nodeCount, 0x1234);
  uint8_t back[NODE_HEADER_SIZE];
  EncodeNodeFileHeader(h, back);
  // Comparing all six bytes also proves that the last two, 0xAA and 0x55, come back unchanged.
  EXPECT_EQ(0, std::memcmp(bytes, back, sizeof back));
}

// Every byte value at every position survives decode and encode, the two
// bytes nobody interprets and the bytes behind each text's zero included.
TEST(UsernetLayout, RecordRoundTripsAll189Bytes) {
  uint8_t bytes[NODE_RECORD_SIZE];
  // 37 is odd, so the 189 values modulo 256 are all different before the zero is put in, and a
  // swapped or shifted byte shows up in the comparison.
  for (int i = 0; i < NODE_RECORD_SIZE; ++i) bytes[i] = uint8_t(i * 37 + 11);
  bytes[REC_NAME + 3] = 0;  // a text ending early, with bytes behind it
  NodeRecord r;
  DecodeNodeRecord(bytes, &r);
  uint8_t back[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, back);
  EXPECT_EQ(0, std::memcmp(bytes, back, sizeof back));
}

TEST(UsernetLayout, FieldsSitAtTheirOffsets) {
  uint8_t bytes[NODE_RECORD_SIZE] = {};
  bytes[0] = 'D';
  bytes[1] = 2;
  bytes[2] = 0x11;
  bytes[3] = 0x22;
  // The literal offsets check the layout independently of the encoder, which could hide a matching
  // mistake in a round trip. The text fields follow one another at 4, 30, 55 and 104, and the
  // number at 185 ends the record at 189.
  std::memcpy(bytes + 4, "NAME", 4);
  std::memcpy(bytes + 30, "CITY", 4);
  std::memcpy(bytes + 55, "OPER", 4);
  std::memcpy(bytes + 104, "MESS", 4);
  // Lowest byte first: 0x10 + 0x0E * 256 + 0x01 * 65536 = 16 + 3584 + 65536.
  const uint8_t last[4] = {0x10, 0x0E, 0x01, 0x00};  // 69136
  std::memcpy(bytes + 185, last, 4);
  NodeRecord r;
  DecodeNodeRecord(bytes, &r);
  EXPECT_EQ(r.statusFlag, 'D');
  EXPECT_EQ(r.mailWaiting, 2);
  EXPECT_EQ(r.unused[0], 0x11);
  EXPECT_EQ(r.unused[1], 0x22);
  EXPECT_STREQ(r.name, "NAME");
  EXPECT_STREQ(r.city, "CITY");
  EXPECT_STREQ(r.operation, "OPER");
  EXPECT_STREQ(r.message, "MESS");
  EXPECT_EQ(r.lastUpdate, 69136);

  // Four 0xFF bytes must read as -1, which shows that the field is signed.
  const uint8_t negative[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(bytes + 185, negative, 4);
  DecodeNodeRecord(bytes, &r);
  EXPECT_EQ(r.lastUpdate, -1);
}

TEST(UsernetLayout, TextFieldStopsAtZeroAndNeverPassesTheField) {
  char full[81];
  std::memset(full, 'M', sizeof full);
  // The bytes from 26 on are 'M' as well, so a scan that ran past the given width would return
  // more than 26.
  EXPECT_EQ(FieldTextLength(full, 26), 26u);
  EXPECT_EQ(FieldTextLength(full, 81), 81u);

  char early[26];
  std::memset(early, 'N', sizeof early);
  early[0] = '\0';
  EXPECT_EQ(FieldTextLength(early, 26), 0u);
  // The first byte must be filled again, or the zero there would still end the text before the one
  // at 7.
  early[0] = 'N';
  early[7] = '\0';
  EXPECT_EQ(FieldTextLength(early, 26), 7u);
}

TEST(StatusTexts, NamedAndDerivedEntries) {
  struct Case {
    unsigned code;
    const char* text;
  } cases[] = {
      {0x00, ""},
      {0x01, "Unknown Flag 1"},
      {0x20, "NoCaller (clear)"},
      {0x30, "Node Offline"},
      {0x41, "Available (Chat)"},
      {0x42, "RemoteDropTo DOS"},
      {0x43, "SysOp Chat"},
      {0x44, "In DOOR"},
      {0x45, "Entering Message"},
      {0x46, "Viewing File"},
      {0x47, "Group Chat"},
      {0x48, "Handling Mail"},
      {0x49, "Unknown Flag 73"},
      {0x4C, "Pending LogOff"},
      {0x4D, "Rcvd Brdcst Msg"},
      {0x4E, "Running Event"},
      {0x4F, "User Login"},
      {0x50, "Paging SysOp"},
      {0x52, "DOS Recycle Pend"},
      {0x53, "Answering Script"},
      {0x54, "File Transfer"},
      {0x55, "No Chat"},
      {0x57, "Wait/Drop to DOS"},
      {0x58, "Drop to DOS NOW!"},
      {0x61, "Unknown Flag 97"},
      {0x7F, "Unknown Flag 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The table and the function are checked separately, as the function also serves codes beyond
    // the table's 128 entries.
    EXPECT_STREQ(StatusFlagTexts[c.code], c.text);
    EXPECT_STREQ(StatusFlagText(uint8_t(c.code)), c.text);
  }
}

// Every slot holds at most 16 characters and is zero up to its end; exactly
// 21 entries carry a name, every other non-zero code reads "Unknown Flag n".
TEST(StatusTexts, EverySlotFollowsTheRule) {
  int named = 0;
  for (int code = 0; code < 128; ++code) {
    SCOPED_TRACE(code);
    const char* slot = StatusFlagTexts[code];
    // The search is bounded by the slot, so a text lacking its zero cannot run on into the next
    // slot; the length check then stops the test.
    size_t len = strnlen(slot, STATUS_TEXT_SLOT);
    ASSERT_LE(len, 16u);
    for (size_t i = len; i < size_t(STATUS_TEXT_SLOT); ++i) EXPECT_EQ(slot[i], '\0');
    // The code is written in decimal; "Unknown Flag 127" takes exactly the 16 characters allowed.
    std::string unknown = "Unknown Flag " + std::to_string(code);
    // Code 0 has an empty text, which differs from the unknown form but must not be counted as a
    // name.
    if (code != 0 && unknown != slot) ++named;
  }
  EXPECT_EQ(named, 21);
}

TEST(StatusTexts, HighCodesReadAsUnknownToo) {
  EXPECT_STREQ(StatusFlagText(128), "Unknown Flag 128");
  EXPECT_STREQ(StatusFlagText(200), "Unknown Flag 200");
  EXPECT_STREQ(StatusFlagText(255), "Unknown Flag 255");
}

class UsernetFile : public UsernetTest {};

TEST_F(UsernetFile, OpeningAMissingFileFailsAndCreatesNothing) {
  EXPECT_NE(OpenUsernetFile(path.c_str()), 0);
  EXPECT_LT(usernetHandle, 0);
  // The failed open must not leave a new file behind, so stat has to fail as well.
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(UsernetFile, OpensReadWriteAndClosesOnce) {
  WriteAll(path, UsernetImage(150, 1, {MakeRecord(' ')}));
  ASSERT_EQ(OpenUsernetFile(path.c_str()), 0);
  ASSERT_GE(usernetHandle, 0);
  int flags = fcntl(usernetHandle, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_NE(fcntl(usernetHandle, F_GETFD) & FD_CLOEXEC, 0);
  // Kept aside because closing sets usernetHandle negative, and the old number is needed to ask
  // the system whether it is closed.
  int fd = usernetHandle;
  CloseUsernetFile();
  EXPECT_LT(usernetHandle, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
  CloseUsernetFile();                 // a second close does nothing
  EXPECT_LT(usernetHandle, 0);
}

// The test goes by the path in the settings, not by the open handle, and
// "read-only" is the owner's write bit (which holds even for root).
TEST_F(UsernetFile, AccessTestByPath) {
  WriteAll(path, UsernetImage(150, 1, {MakeRecord(' ')}));
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
    bool read, write;
  } cases[] = {
      {"writable", path, 0644, true, true},
      {"owner write bit only", path, 0200, true, true},
      {"read-only", path, 0444, true, false},
      {"no bits at all", path, 0000, true, false},
      {"missing", dir + "/nothing.dat", 0644, false, false},
      {"empty path", "", 0644, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode goes to the real file, not to c.path, so the "missing" and "empty path" rows fail
    // because of the path in the settings while a writable file lies beside them.
    chmod(path.c_str(), c.mode);
    SetPath(c.path);
    EXPECT_EQ(TestUsernetAccess(UsernetAccess::Read), c.read);
    EXPECT_EQ(TestUsernetAccess(UsernetAccess::Write), c.write);
  }
  chmod(path.c_str(), 0644);
}

// A loaded path that fills all 150 bytes without a zero byte is tested as
// its first 149 characters.
TEST_F(UsernetFile, UnterminatedPathIsBoundedTo149Characters) {
  std::string p = dir + "/";
  p += std::string(149 - p.size(), 'u');
  ASSERT_EQ(p.size(), 149u);
  WriteAll(p, {1, 2, 3});
  // Copied directly because SetPath leaves a zero in the last byte, which would defeat the case
  // tested here.
  std::memcpy(settings.usernetPath, p.data(), 149);
  // If this byte were taken as part of the path, it would name a file that does not exist and the
  // read test would fail.
  settings.usernetPath[149] = 'X';
  EXPECT_TRUE(TestUsernetAccess(UsernetAccess::Read));
  char bounded[SETTINGS_PATH_LEN];
  SettingsUsernetPath(bounded);
  EXPECT_EQ(std::string(bounded), p);
}

}  // namespace
