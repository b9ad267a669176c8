// The main window's resources: its icon, the Options and View menus and the
// accelerator table, all bound under ID_MAINWND.
#include <array>

#include "resources/resources.h"

// ---- Icon -------------------------------------------------------------------
// A monitor whose screen shows node lines, one of them selected: what the
// program is for, readable at 32 x 32. One character per pel, rows from the
// top; the character is the palette index in hex, '.' is the clear pel.

static constexpr char iconArt[32][33] = {
    "................................",
    "................................",
    ".000000000000000000000000000000.",
    ".0FFFFFFFFFFFFFFFFFFFFFFFFFFFF0.",
    ".0F7777777777777777777777777780.",
    ".0F7000000000000000000000000780.",
    ".0F7011111111111111111111110780.",
    ".0F701EE1AAAAAAAAAAAAAAAAA10780.",
    ".0F7011111111111111111111110780.",
    ".0F701AA1EEEEEEEEEEEEE111110780.",
    ".0F7033333333333333333333330780.",
    ".0F703EE3FFFFFFFFFFFFFFFFF30780.",
    ".0F7033333333333333333333330780.",
    ".0F701EE1AAAAAAAAA1111111110780.",
    ".0F7011111111111111111111110780.",
    ".0F701EE1FFFFFFFFFFFFFFFF110780.",
    ".0F7011111111111111111111110780.",
    ".0F701EE1AAAAAAAAAAA11111110780.",
    ".0F7011111111111111111111110780.",
    ".0F7000000000000000000000000780.",
    ".0F7777777777777777777777777780.",
    ".0F7777777777777777777777AA7780.",
    ".0F8888888888888888888888888880.",
    ".000000000000000000000000000000.",
    ".............088880.............",
    ".............088880.............",
    ".............088880.............",
    "........0000000000000000........",
    "........0777777777777770........",
    "........0000000000000000........",
    "................................",
    "................................",
};

constexpr int ICON_SIZE = 32;
constexpr int ICON_CLEAR = 5;  // the palette's dark magenta, never drawn

static constexpr uint8_t IconIndex(char c) {
  return c == '.' ? ICON_CLEAR
         : c <= '9' ? static_cast<uint8_t>(c - '0')
                    : static_cast<uint8_t>(c - 'A' + 10);
}

static constexpr std::array<uint8_t, ICON_SIZE * ICON_SIZE> IconPels() {
  std::array<uint8_t, ICON_SIZE * ICON_SIZE> pels{};
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) pels[y * ICON_SIZE + x] = IconIndex(iconArt[y][x]);
  return pels;
}

static constexpr std::array<uint8_t, ICON_SIZE * ICON_SIZE> iconPels = IconPels();

// The 16 colours of the classic text-mode palette.
static const ULONG iconPalette[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
    0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

static const ICONDEF mainIcon = {ICON_SIZE, ICON_SIZE, iconPels.data(), iconPalette, ICON_CLEAR};

// ---- Menu ---------------------------------------------------------------------

static const MENUITEMDEF optionsItems[] = {
    {IDM_SETTINGS, MIS_TEXT, 0, "~Settings\tAlt+S", nullptr, 0},
    {IDM_QUIT, MIS_TEXT, 0, "~Quit\tAlt+X", nullptr, 0},
    {IDM_HELP, MIS_TEXT, 0, "~Help\tAlt+H", nullptr, 0},
    {MIT_SEPARATOR, MIS_SEPARATOR, MIA_DISABLED, nullptr, nullptr, 0},
    {IDM_ABOUT, MIS_SINGLE, 0, "~About\tAlt+A", nullptr, 0},
};

// After Options, which stays as it always was. Alerts starts checked: the
// program turns it off and on for the run.
static const MENUITEMDEF viewItems[] = {
    {IDM_ALERTS, MIS_TEXT, MIA_CHECKED, "~Alerts", nullptr, 0},
    {IDM_LASTCALLERS, MIS_TEXT, 0, "~Last Callers", nullptr, 0},
    {IDM_STATISTICS, MIS_TEXT, 0, "~Statistics", nullptr, 0},
};

static const MENUITEMDEF menuBar[] = {
    {IDM_OPTIONS, MIS_SUBMENU | MIS_TEXT, 0, "~Options", optionsItems,
     sizeof optionsItems / sizeof optionsItems[0]},
    {IDM_VIEW, MIS_SUBMENU | MIS_TEXT, 0, "~View", viewItems, sizeof viewItems / sizeof viewItems[0]},
};

// ---- Accelerators ---------------------------------------------------------------
// Both letter cases, so that Shift and Caps Lock make no difference.

static const ACCELDEF accelTable[] = {
    {AF_CHAR | AF_ALT, 'a', IDM_ABOUT},    {AF_CHAR | AF_ALT, 'A', IDM_ABOUT},
    {AF_CHAR | AF_ALT, 'h', IDM_HELP},     {AF_CHAR | AF_ALT, 'H', IDM_HELP},
    {AF_CHAR | AF_ALT, 's', IDM_SETTINGS}, {AF_CHAR | AF_ALT, 'S', IDM_SETTINGS},
    {AF_CHAR | AF_ALT, 'x', IDM_QUIT},     {AF_CHAR | AF_ALT, 'X', IDM_QUIT},
    {AF_VIRTUALKEY, VK_F3, IDM_QUIT},
};

const RESOURCEDEF mainWindowResource = {
    ID_MAINWND,
    menuBar, sizeof menuBar / sizeof menuBar[0],
    accelTable, sizeof accelTable / sizeof accelTable[0],
    &mainIcon,
    nullptr,
};

// ---- The Last Callers window --------------------------------------------------------
// Escape closes it, as it closes the boxes: a window for reading, left the
// way it was come to.

static const ACCELDEF lastCallersAccels[] = {
    {AF_VIRTUALKEY, VK_ESC, IDM_CLOSELASTCALLERS},
};

const RESOURCEDEF lastCallersResource = {
    ID_LASTCALLERS, nullptr, 0, lastCallersAccels, sizeof lastCallersAccels / sizeof lastCallersAccels[0],
    nullptr, nullptr,
};

// ---- The Statistics window -----------------------------------------------------------
// Escape closes it too.

static const ACCELDEF statisticsAccels[] = {
    {AF_VIRTUALKEY, VK_ESC, IDM_CLOSESTATISTICS},
};

const RESOURCEDEF statisticsResource = {
    ID_STATISTICS, nullptr, 0, statisticsAccels, sizeof statisticsAccels / sizeof statisticsAccels[0],
    nullptr, nullptr,
};
