// The shared failure helpers: one report per call through the sink, and the
// critical stop's order of steps and exit code.
#include "usernet_fixture.h"

using namespace kxtest;

namespace {

class ErrorHelpers : public UsernetTest {};

TEST_F(ErrorHelpers, ReportGoesToTheSinkOnceAsGiven) {
  ReportError("Read error.\rERROR Line 885");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Read error.\rERROR Line 885");
}

// The teardown runs after the usernet file was closed and before the end;
// it writes what it saw, so the order shows in the child's stderr.
void TeardownSeesClosedFile() {
  std::fputs(usernetHandle < 0 ? "[teardown: file closed]" : "[teardown: file open]", stderr);
}

TEST_F(ErrorHelpers, FatalStopReportsClosesTearsDownAndExitsWithOne) {
  OpenFile(1, {MakeRecord('A')});
  ASSERT_GE(usernetHandle, 0);
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        SetFatalTeardown(TeardownSeesClosedFile);
        FatalStop();
      },
      ::testing::ExitedWithCode(1),
      "^\\[A Critical Error Has Occured\\\\rTerminating The Process\\]\\[teardown: file closed\\]$");
}

TEST_F(ErrorHelpers, FatalStopWithoutAnOpenFileOrTeardown) {
  EXPECT_EXIT(
      {
        SetReportSink(ReportToStderr);
        FatalStop();
      },
      ::testing::ExitedWithCode(1), "^\\[A Critical Error Has Occured\\\\rTerminating The Process\\]$");
}

// Without a window layer the default sink writes the text to stderr, one
// line per text line.
TEST_F(ErrorHelpers, DefaultSinkWritesLinesToStderr) {
  EXPECT_EXIT(
      {
        SetReportSink(nullptr);
        ReportError("Seek error\rERROR Line 608");
        std::fflush(stderr);
        _exit(3);
      },
      ::testing::ExitedWithCode(3), "^Seek error\nERROR Line 608\n$");
}

// A message nobody is there to answer: one line, the program's name first.
TEST_F(ErrorHelpers, MessageLineIsOneLineOnStderr) {
  EXPECT_EXIT(
      {
        WriteMessageLine("kestrix2", "Unable to open ini file.\rERROR Line 415");
        _exit(3);
      },
      ::testing::ExitedWithCode(3), "^kestrix2: Unable to open ini file\\. ERROR Line 415\n$");
}

}  // namespace
