// The shared failure helpers: one report per call through the sink, and the
// critical stop's order of steps and exit code.
#include "usernet_fixture.h"

#include <sys/socket.h>

#include <map>
#include <thread>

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

// Each write to a packet socket arrives as one packet, so what the reader
// gets is what each write carried: every message line must be one whole
// line, also while two threads (the watcher's broker thread beside its main
// loop) write at once, and the report sink's lines likewise.
TEST(MessageLine, EachLineIsOneWriteWhileTwoThreadsWrite) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const int savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ASSERT_EQ(dup2(pair[0], STDERR_FILENO), STDERR_FILENO);
  constexpr int LINES = 200;
  std::vector<std::string> packets;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = recv(pair[1], buf, sizeof buf, 0)) > 0;) packets.emplace_back(buf, size_t(n));
  });
  auto writer = [](const char* program, const char* text) {
    for (int i = 0; i < LINES; ++i) WriteMessageLine(program, text);
  };
  std::thread one(writer, "kestrix2-watch", "lost the MQTT broker at mqtt://127.0.0.1:1 (refused)");
  std::thread two(writer, "kestrix2-watch", "history.db: the disk is full\r(no space left)");
  one.join();
  two.join();
  SetReportSink(nullptr);
  ReportError("Seek error\rERROR Line 608");
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  close(pair[0]);
  reader.join();
  close(pair[1]);

  std::map<std::string, int> seen;
  for (const std::string& p : packets) ++seen[p];
  const std::map<std::string, int> expected = {
      {"kestrix2-watch: lost the MQTT broker at mqtt://127.0.0.1:1 (refused)\n", LINES},
      {"kestrix2-watch: history.db: the disk is full (no space left)\n", LINES},
      {"Seek error\nERROR Line 608\n", 1}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
