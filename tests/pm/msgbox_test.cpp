// The message box: what the test hook sees, how the box looks (plain text,
// line breaks, warning icon, one OK button), every way of answering it, and
// the owner's window getting no input while it is open.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include "pm_fixture.h"

namespace {

using namespace pmfix;

constexpr ULONG STYLE = MB_OK | MB_WARNING | MB_MOVEABLE;

class MsgBox : public PmTest {};

QMessageBox* boxOf(HWND h) { return qobject_cast<QMessageBox*>(pmtest::Widget(h)); }

TEST_F(MsgBox, HookSeesEveryBoxAndCanAnswerItAtOnce) {
  HWND owner = window();
  int modalLoops = 0;
  pmtest::SetModalHook([&](HWND) { ++modalLoops; });
  pmtest::SetMessageBoxHook([](const pmtest::MessageBoxSeen&) { return true; });
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, owner, "Unable to read usernet file.\rERROR Line 473", "Kestrix/2 v1.12", 0,
                          STYLE),
            MBID_OK);
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, NULLHANDLE, "Second", "T", 7, MB_OK), MBID_OK);
  EXPECT_EQ(modalLoops, 0);  // answered before it was shown
  ASSERT_EQ(pmtest::MessageBoxes().size(), 2u);
  const pmtest::MessageBoxSeen& a = pmtest::MessageBoxes()[0];
  EXPECT_EQ(a.parent, HWND_DESKTOP);
  EXPECT_EQ(a.owner, owner);
  EXPECT_EQ(a.text, "Unable to read usernet file.\rERROR Line 473");
  EXPECT_EQ(a.title, "Kestrix/2 v1.12");
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(a.style, STYLE);
  EXPECT_EQ(pmtest::MessageBoxes()[1].owner, NULLHANDLE);
  EXPECT_EQ(pmtest::MessageBoxes()[1].id, 7u);
  pmtest::ClearMessageBoxes();
  EXPECT_TRUE(pmtest::MessageBoxes().empty());
}

TEST_F(MsgBox, LooksLikeAWarningWithOneOkAndPlainText) {
  HWND owner = window();
  pmtest::Widget(owner)->show();
  pmtest::SetModalHook([&](HWND h) {
    QMessageBox* box = boxOf(h);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("Kestrix/2 \u00C7"));
    EXPECT_EQ(box->text(), QString::fromUtf8("<b>A Critical Error Has Occured</b>\nTerminating \u2592 The Process"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
    EXPECT_EQ(box->parentWidget(), pmtest::Widget(owner));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(pmtest::SaveWindowPng(h, QCoreApplication::applicationDirPath().toStdString() + "/msgbox.png"));
    box->buttons()[0]->click();
  });
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, owner, "<b>A Critical Error Has Occured</b>\rTerminating \xB1 The Process",
                          "Kestrix/2 \x80", 0, STYLE),
            MBID_OK);
  EXPECT_EQ(pmtest::ActiveModal(), NULLHANDLE);
}

TEST_F(MsgBox, EveryWayOfAnsweringGivesOk) {
  HWND owner = window();
  pmtest::Widget(owner)->show();
  struct Way {
    const char* what;
    std::function<void(QMessageBox*)> answer;
  } ways[] = {
      {"Enter", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }},
      {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }},
      {"close", [](QMessageBox* b) { b->close(); }},
      {"mouse on OK", [](QMessageBox* b) { QTest::mouseClick(b->buttons()[0], Qt::LeftButton); }},
  };
  // Each at once from the hook, and later from an event the loop waits for
  // (input that reaches the box without making any message).
  QTimer guard;  // a box that never ends its loop fails the test instead of hanging it
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr); });
  guard.start(10000);
  for (bool later : {false, true}) {
    for (const Way& w : ways) {
      bool answered = false;
      pmtest::SetModalHook([&](HWND h) {
        auto answer = [&, h] {
          w.answer(boxOf(h));
          answered = true;
        };
        if (later) QTimer::singleShot(20, answer);
        else answer();
      });
      EXPECT_EQ(WinMessageBox(HWND_DESKTOP, owner, "Text", "Title", 0, STYLE), MBID_OK) << w.what << later;
      EXPECT_TRUE(answered) << w.what << later;
    }
  }
}

// Real input through the window system: a click on the owner's list does
// nothing while the box is open; with no owner, nothing is blocked.
TEST_F(MsgBox, OwnerGetsNoInputWhileOpenAndNoOwnerBlocksNothing) {
  HWND owner = window(300, 200);
  HWND list = WinCreateWindow(owner, WC_LISTBOX, nullptr, WS_VISIBLE, 0, 0, 300, 200, owner, HWND_TOP, 10, nullptr,
                              nullptr);
  for (const char* s : {"one", "two", "three"})
    WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(static_cast<SHORT>(LIT_END)), MPFROMP(s));
  QWidget* top = pmtest::Widget(owner);
  top->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
  auto* view = static_cast<QTreeView*>(pmtest::Widget(list));
  auto clickRow = [&](int row) {
    QPoint p = view->viewport()->mapTo(top, view->visualRect(view->model()->index(row, 0)).center());
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, p);
  };
  auto selected = [&] { return LONGFROMMR(WinSendMsg(list, LM_QUERYSELECTION, MPFROMSHORT(LIT_FIRST), nullptr)); };

  pmtest::SetModalHook([&](HWND h) {
    clickRow(1);
    EXPECT_EQ(selected(), LIT_NONE);
    QTest::keyClick(boxOf(h), Qt::Key_Return);
  });
  WinMessageBox(HWND_DESKTOP, owner, "Blocking", "T", 0, STYLE);
  clickRow(1);  // and the owner takes input again afterwards
  EXPECT_EQ(selected(), 1);

  pmtest::SetModalHook([&](HWND h) {
    EXPECT_EQ(boxOf(h)->parentWidget(), nullptr);
    clickRow(2);
    EXPECT_EQ(selected(), 2);
    QTest::keyClick(boxOf(h), Qt::Key_Return);
  });
  WinMessageBox(HWND_DESKTOP, NULLHANDLE, "Not blocking", "T", 0, STYLE);
}

}  // namespace
