// The alerts' reader: its plan over board sizes, and its slices over a
// real file with a record the board holds locked.
#include "core/event_reader.h"

#include "core/node_events.h"
#include "usernet_fixture.h"

using namespace kxtest;

namespace {

// Every node read at least once a pass, a pass of half a second as long
// as the budget allows it, never more than the budget's reads a second
// (within a slice's rounding), never a slice sooner than 100 ms.
TEST(EventReadPlan, EveryNodeEachPassWithinTheBudget) {
  const struct {
    unsigned nodes;
    int passMsAtMost;
  } cases[] = {{1, 500}, {20, 500}, {199, 500}, {300, 500}, {999, 500}, {1000, 500},
               {1500, 750}, {2000, 1000}, {10000, 5000}, {65535, 32800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    const EventReadPlan p = PlanEventReads(c.nodes);
    EXPECT_GE(p.sliceMs, 100);
    EXPECT_LE(p.passMs, c.passMsAtMost);
    const long long slicesPerPass = p.passMs / p.sliceMs;
    EXPECT_GE(slicesPerPass * p.readsPerSlice, (long long)c.nodes) << "a pass covers the board";
    EXPECT_LE(p.readsPerSlice * 1000.0 / p.sliceMs, EVENT_READS_PER_SECOND * 1.01);
    EXPECT_LE(p.readsPerSlice, EVENT_SLICE_READS + EVENT_SLICE_READS / 10);
  }
  EXPECT_EQ(PlanEventReads(0).readsPerSlice, 0);
}

std::vector<std::string> got;
void Record(unsigned n, unsigned events, const NodeRecord& told) {
  got.push_back(std::to_string(n) + ":" + std::to_string(events) + ":" + FieldUtf8(told.name, REC_NAME_LEN));
}

// Over a whole board each slice reads its share; a locked record is left
// for the next pass, whose read gives the event then; an offline names
// the caller who was on.
class EventReaderTest : public UsernetTest {};

TEST_F(EventReaderTest, SlicesReadEveryNodeAndALockedOneNextPass) {
  const unsigned count = 450;  // three slices of 150
  std::vector<NodeRecord> records(count, MakeRecord('D', "JOHN DOE"));
  records[9] = MakeRecord('P', "PAGER");
  OpenFile(uint16_t(count), records);
  ASSERT_TRUE(EventReaderStart());
  ASSERT_EQ(PlanEventReads(count).readsPerSlice, 150);
  got.clear();
  for (int i = 0; i < 3; ++i) EventReaderSlice(Record);
  EXPECT_EQ(got, std::vector<std::string>{"10:1:PAGER"}) << "one pass, the node already paging";

  ASSERT_TRUE(BoardWritesRecord(path, count, 200, MakeRecord('P', "JOHN DOE")));
  ASSERT_TRUE(BoardWritesRecord(path, count, 400, MakeRecord('0')));
  {
    LockHolder board(path, RecordOffsetFor(count, 200), NODE_RECORD_SIZE);
    ASSERT_TRUE(board.locked());
    got.clear();
    for (int i = 0; i < 3; ++i) EventReaderSlice(Record);
    EXPECT_EQ(got, std::vector<std::string>{"400:4:JOHN DOE"});
  }
  got.clear();
  for (int i = 0; i < 3; ++i) EventReaderSlice(Record);
  EXPECT_EQ(got, std::vector<std::string>{"200:1:JOHN DOE"}) << "the locked record, read at the next pass";
  got.clear();
  for (int i = 0; i < 3; ++i) EventReaderSlice(Record);
  EXPECT_TRUE(got.empty());
}

}  // namespace
