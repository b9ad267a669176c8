// Saves a PNG of each of the three dialogs as an operator first sees it,
// for the documentation: dialogs_snapshots <directory> [suffix]; the suffix
// goes before ".png" (run with QT_SCALE_FACTOR=2 and "-scale2" for the
// pictures at twice the scale). Runs headless (QT_QPA_PLATFORM=offscreen);
// not a test.
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/poller.h"
#include "core/usernet.h"
#include "dialogs/dialogs.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"

static std::string outDir;
static std::string suffix;
static int saved = 0;

// The hook has to be set before WinDlgBox, because that call returns only when the dialog has
// ended; the hook runs inside it, takes the picture and posts the Cancel that ends it. Clearing
// the hook afterwards matters, as the lambda refers to this call's parameters.
static void Snap(PFNWP proc, ULONG id, const char* file) {
  pmtest::SetModalHook([&](HWND dlg) {
    QTest::qWaitForWindowActive(pmtest::Widget(dlg)->window());
    pmtest::Pump();
    QTest::qWait(50);
    if (pmtest::SaveWindowPng(dlg, outDir + "/" + file + suffix + ".png")) ++saved;
    // Posted rather than sent, so the hook returns before the dialog handles the command.
    WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
  });
  WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, NULLHANDLE, id, nullptr);
  pmtest::SetModalHook(nullptr);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: dialogs_snapshots <directory> [suffix]\n");
    return 2;
  }
  if (argc == 3) suffix = argv[2];
  // Made absolute before the chdir below; a relative directory would otherwise end up inside the
  // scratch directory and be deleted with it.
  outDir = std::filesystem::absolute(argv[1]).string();
  char tmpl[] = "/tmp/kx-snapshots-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return 1;

  // Three nodes; node 2 is the one edited.
  NodeRecord nodes[3];
  std::memset(nodes, 0, sizeof nodes);
  nodes[0].statusFlag = 'A';
  nodes[1].statusFlag = 'D';
  nodes[1].mailWaiting = 1;
  std::strcpy(nodes[1].name, "JOHN DOE");
  std::strcpy(nodes[1].city, "SPRINGFIELD");
  std::strcpy(nodes[1].operation, "PLAYING A DOOR GAME");
  std::strcpy(nodes[1].message, "Call the sysop");
  // Seconds since midnight: 54000 + 1920 + 56 = 55976, which is 15:32:56.
  nodes[1].lastUpdate = 15 * 3600 + 32 * 60 + 56;
  nodes[2].statusFlag = '0';
  NodeFileHeader h{150, 3, {0, 0}};
  uint8_t bytes[NODE_HEADER_SIZE + 2 + 3 * NODE_RECORD_SIZE] = {};
  EncodeNodeFileHeader(h, bytes);
  // Record numbers start at 1, so nodes[1] is written as node 2, the one selected further down.
  for (int i = 0; i < 3; ++i) EncodeNodeRecord(nodes[i], bytes + RecordOffsetFor(3, i + 1));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before OpenUsernetFile reads it.
  std::ofstream("usernet.dat", std::ios::binary).write(reinterpret_cast<char*>(bytes), sizeof bytes);

  PmBindResources(programResources, programResourceCount);
  BindErrorHelpers();
  hab = WinInitialize(0);
  hmq = WinCreateMsgQueue(hab, 0);
  pmtest::SetMessageBoxHook([](const pmtest::MessageBoxSeen&) { return true; });
  pmtest::SetScreenWidth(1024);

  std::strcpy(settings.usernetPath, "/srv/bbs/usernet.dat");
  settings.updateInterval = 1000;
  settings.priorityDelta = 5;
  Snap(SettingsDlgProc, IDD_SETTINGS, "dialog-settings");

  std::strcpy(settings.usernetPath, "usernet.dat");
  if (OpenUsernetFile("usernet.dat") != 0) return 1;
  ReadNodeFileHeader();
  selectedNode = 2;
  Snap(NodeEditDlgProc, IDD_NODEEDIT, "dialog-nodeedit");
  Snap(AboutDlgProc, IDD_ABOUT, "dialog-about");

  CloseUsernetFile();
  std::filesystem::remove_all(tmpl);
  std::printf("%d of 3 saved in %s\n", saved, outDir.c_str());
  // A picture that could not be saved turns into exit status 1; wrong arguments give 2.
  return saved == 3 ? 0 : 1;
}
