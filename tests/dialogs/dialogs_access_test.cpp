// What a screen reader is told through Qt's accessibility interfaces: every
// control named by its label (entry fields by the static text beside them),
// radio buttons, check boxes and dialogs in their roles, the flag buttons in
// a grouping named by their label, the menu items by their text with the
// accelerator hint as their shortcut, and a list box as a list of its lines,
// named after the window until it is given a name. (tests/access asks the
// running program the same through a real AT-SPI bus.)
#include <QAccessible>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <iterator>
#include <tuple>

#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/dialogs/dlg_fixture.h"

using namespace dlgtest;

namespace {

// One expected control. The name is compared exactly, so a static text keeps its colon ("Last
// Update:") while an entry field's name is given without one ("Name").
struct Expect {
  ULONG id;
  QAccessible::Role role;
  const char* name;
};

// A missing widget gives a null interface, so CheckControls can stop at its null assertion instead
// of dereferencing it. Qt's accessibility cache owns the interface; callers must not delete it.
QAccessibleInterface* Access(QWidget* w) { return w ? QAccessible::queryAccessibleInterface(w) : nullptr; }

// A failed ASSERT returns from this helper only: the calling step goes on and still reaches the
// click that ends its dialog. A wrong role or name lets the loop go on to the remaining controls,
// but a control that cannot be found ends it.
void CheckControls(HWND dlg, const char* title, const std::vector<Expect>& expected) {
  QWidget* root = pmtest::Widget(dlg);
  ASSERT_NE(root, nullptr);
  QAccessibleInterface* d = Access(root);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->role(), QAccessible::Dialog);
  EXPECT_EQ(d->text(QAccessible::Name).toStdString(), title);
  for (const Expect& e : expected) {
    // The checks below are shared by all controls, so a failure can be told apart only by this id.
    SCOPED_TRACE("control " + std::to_string(e.id));
    QAccessibleInterface* a = Access(Control(dlg, e.id));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), e.role);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), e.name);
  }
}

class Accessibility : public DialogTest {};

}  // namespace

TEST_F(Accessibility, NodeEditDialogNamesAndRoles) {
  const std::string path = dir + "/usernet.dat";
  kxtest::WriteUsernet(path, {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING", "")});
  OpenUsernet(path);
  selectedNode = 1;
  RunDialog(NodeEditDlgProc, IDD_NODEEDIT, HWND_DESKTOP, [](HWND dlg) {
    CheckControls(dlg, "Kestrix/2 Node Edit",
                  {{ID_NODENAME, QAccessible::EditableText, "Name"},
                   {ID_NODECITY, QAccessible::EditableText, "City"},
                   {ID_NODEOPERATION, QAccessible::EditableText, "Operation"},
                   {ID_NODEMESSAGE, QAccessible::EditableText, "Message"},
                   {415, QAccessible::RadioButton, "Logging On"},
                   {423, QAccessible::RadioButton, "DTD / NOW!"},
                   {ID_MAILWAITING, QAccessible::CheckBox, "Mail Waiting"},
                   {DID_OK, QAccessible::Button, "OK"},
                   {105, QAccessible::StaticText, "Last Update:"}});
    // The checked flag is told as checked, the others not.
    EXPECT_TRUE(Access(Control(dlg, 408))->state().checked);
    EXPECT_FALSE(Access(Control(dlg, 415))->state().checked);
    // The 21 flag buttons sit in one grouping named by the "Flag:" label,
    // which stands among the dialog's children in their place.
    QAccessibleInterface* group = Access(Control(dlg, 415))->parent();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name).toStdString(), "Flag");
    EXPECT_EQ(group->childCount(), 21);
    EXPECT_EQ(Access(Control(dlg, 417))->parent(), group);
    EXPECT_EQ(group->indexOfChild(Access(Control(dlg, 417))), 20);
    QAccessibleInterface* d = Access(pmtest::Widget(dlg));
    EXPECT_EQ(group->parent(), d);
    int radios = 0, groups = 0;
    for (int i = 0; i < d->childCount(); ++i) {
      radios += d->child(i)->role() == QAccessible::RadioButton;
      groups += d->child(i) == group;
    }
    EXPECT_EQ(radios, 0);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(d->child(4), group) << "after the four entry fields, where the buttons stand";
    Click(dlg, DID_CANCEL);
  });
}

TEST_F(Accessibility, SettingsAndAboutNamesAndRoles) {
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [](HWND dlg) {
    CheckControls(dlg, "Kestrix/2 Settings",
                  {{ID_USERNETPATH, QAccessible::EditableText, "Full drive filename and path to usernet.xxx"},
                   {ID_INTERVAL, QAccessible::EditableText, "Update interval (milliseconds)"},
                   {ID_PRIORITY, QAccessible::EditableText, "Process priority (+-32)"},
                   {DID_CANCEL, QAccessible::Button, "Cancel"}});
    Click(dlg, DID_CANCEL);
  });
  RunDialog(AboutDlgProc, IDD_ABOUT, HWND_DESKTOP, [](HWND dlg) {
    CheckControls(dlg, "Product Information",
                  {{ID_ABOUTOK, QAccessible::Button, "OK"},
                   {101, QAccessible::StaticText, "Kestrix/2 for v15.x"},
                   {107, QAccessible::StaticText, "Current Revision:"}});
    Click(dlg, ID_ABOUTOK);
  });
}

namespace {
// Leaves every message to the default handling, so the test's window brings none of the main
// window's own behaviour and the list box is the one created by the test.
MRESULT PlainClient(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }
}  // namespace

TEST_F(Accessibility, MenuItemsAndNodeList) {
  HAB hab = WinInitialize(0);
  ASSERT_TRUE(WinRegisterClass(hab, "access-client", PlainClient, 0, 0));
  ULONG flags = FCF_STANDARD;
  HWND client = NULLHANDLE;
  HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "access-client", "", 0, NULLHANDLE, ID_MAINWND, &client);
  ASSERT_NE(frame, NULLHANDLE);
  WinSetWindowText(frame, "Kestrix/2 v1.12");
  HWND list = WinCreateWindow(client, WC_LISTBOX, nullptr, WS_VISIBLE | LS_HORZSCROLL, 0, 0, 300, 100, client,
                              HWND_TOP, 10, nullptr, nullptr);
  ASSERT_NE(list, NULLHANDLE);
  QAccessibleInterface* l = Access(pmtest::Widget(list));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->text(QAccessible::Name).toStdString(), "Kestrix/2 v1.12");
  EXPECT_TRUE(PmSetAccessibleName(list, "Nodes"));
  EXPECT_EQ(l->text(QAccessible::Name).toStdString(), "Nodes");
  // A list of its lines, and nothing else: no header, hidden or not.
  EXPECT_EQ(l->role(), QAccessible::List);
  for (const char* line : {"Node 1: Node Offline", "Node 2: In DOOR", "Node 3: User Login"})
    WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(LIT_END), MPFROMP(line));
  WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(1), MPFROMLONG(TRUE));
  ASSERT_EQ(l->childCount(), 3);
  for (int i = 0; i < 3; ++i) {
    QAccessibleInterface* row = l->child(i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(row->parent(), l);
    EXPECT_EQ(l->indexOfChild(row), i);
    EXPECT_EQ(row->state().selected, i == 1);
  }
  EXPECT_EQ(l->child(1)->text(QAccessible::Name).toStdString(), "Node 2: In DOOR");
  WinSendMsg(list, LM_SETITEMTEXT, MPFROMSHORT(1), MPFROMP("Node 2: Viewing File"));
  EXPECT_EQ(l->child(1)->text(QAccessible::Name).toStdString(), "Node 2: Viewing File");

  QMenuBar* bar = pmtest::Widget(frame)->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  // Each item's keys as readers parse them: mnemonic, the mnemonics' path
  // from the menu bar, and the key of the accelerator table that chooses
  // it (Quit's first, Alt+x, of three). No key chooses a View item: its
  // mnemonic is not an Alt key (Alerts did claim About's Alt+A).
  struct Item { const char* name; const char* shortcut; const char* binding; };
  const Item expected[] = {{"Settings", "Alt+S", "s;<Alt>o:s;<Alt>s"},
                           {"Quit", "Alt+X", "q;<Alt>o:q;<Alt>x"},
                           {"Help", "Alt+H", "h;<Alt>o:h;<Alt>h"},
                           {"About", "Alt+A", "a;<Alt>o:a;<Alt>a"},
                           {"Alerts", "", "a;<Alt>v:a;"},
                           {"Last Callers", "", "l;<Alt>v:l;"},
                           {"Statistics", "", "s;<Alt>v:s;"}};
  const QList<QMenu*> menus = bar->findChildren<QMenu*>();
  ASSERT_EQ(menus.size(), 2);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (QMenu* menu : menus) {
    QAccessibleInterface* m = Access(menu);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < m->childCount(); ++i) {
      QAccessibleInterface* item = m->child(i);
      if (item->role() == QAccessible::Separator) continue;
      EXPECT_EQ(item->role(), QAccessible::MenuItem);
      EXPECT_EQ(item->parent(), m);
      QAccessibleActionInterface* action = item->actionInterface();
      ASSERT_NE(action, nullptr);
      ASSERT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
      got.emplace_back(item->text(QAccessible::Name).toStdString(),
                       item->text(QAccessible::Accelerator).toStdString(),
                       action->keyBindingsForAction(action->actionNames()[0]).join(u'|').toStdString());
    }
  }
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::get<0>(got[i]), expected[i].name);
    EXPECT_EQ(std::get<1>(got[i]), expected[i].shortcut);
    EXPECT_EQ(std::get<2>(got[i]), expected[i].binding) << expected[i].name;
  }
  // The menu bar's items show their menus, reached with Alt.
  QAccessibleInterface* b = Access(bar);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->childCount(), 2);
  QAccessibleActionInterface* view = b->child(1)->actionInterface();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->keyBindingsForAction(QAccessibleActionInterface::showMenuAction()), QStringList{"<Alt>v;<Alt>v;"});
  WinDestroyWindow(frame);
}
