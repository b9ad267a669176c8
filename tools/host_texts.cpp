/*
 * Holds the fixed texts the simulator draws on, with compile-time checks that the table entries
 * fit the record fields they are meant for. The header declares the tables without a length, so
 * their sizes are worked out here, where the full arrays are visible, and exported as separate
 * counts. Including that header also matters for linkage: a const object at namespace scope would
 * be private to this file without the earlier extern declaration.
 */
#include "tools/host_texts.h"

#include <iterator>
#include <string_view>

namespace {

// A text the simulator stores must leave room for the zero byte; a table
// entry too long for its field would be cut silently, so refuse to build.
template <size_t N>
consteval bool AllFit(const char* const (&texts)[N], size_t width) {
  // A text as long as the field already fails, because the zero byte needs a place too: a field of
  // 10 bytes takes at most 9 characters.
  for (const char* t : texts)
    if (std::string_view(t).size() >= width) return false;
  return true;
}
template <size_t N>
consteval bool ActivitiesFit(const HostActivity (&acts)[N]) {
  // The same rule for the activity table, whose texts sit inside a struct and so cannot go through
  // AllFit.
  for (const HostActivity& a : acts)
    if (std::string_view(a.operation).size() >= size_t(REC_OPERATION_LEN)) return false;
  return true;
}

}  // namespace

// constexpr lets the assertions further down read the strings while compiling; extern keeps the
// table visible to other files.
extern constexpr const char* const HOST_NAMES[] = {
    "JOHN DOE",       "MARY SMITH",     "ALAN PARKER",    "RUTH GARCIA",
    "KEVIN O'BRIEN",  "LINDA NGUYEN",   "SAMUEL HOLT",    "PATRICIA WEBB",
    "DEREK STONE",    "NANCY FLORES",   "GARY MILLER",    "BETTY CHAN",
    "HAROLD KING",    "SUSAN PRICE",    "WALTER REED",    "DONNA KOWALSKI",
    "FRANK DELUCA",   "CAROL JENSEN",   "TOMMY BAKER",    "EILEEN MURPHY",
    "RAJ PATEL",      "GLORIA SANTOS",  "VINCENT MORROW", "HEATHER LYNN",
    "OSCAR LINDQVIST", "MAXWELL T. FIREFLY", "SYSOP'S NEPHEW", "NIGHT OWL",
};
extern constexpr const char* const HOST_CITIES[] = {
    "SPRINGFIELD", "RIVERSIDE",  "FAIRVIEW",    "GREENVILLE",  "MADISON",
    "FRANKLIN",    "GEORGETOWN", "SALEM",       "ARLINGTON",   "ASHLAND",
    "BURLINGTON",  "MANCHESTER", "OXFORD",      "CLAYTON",     "DAYTON",
    "MILFORD",     "LAKEWOOD",   "BRISTOL",     "NEWPORT",     "CEDAR FALLS",
};
// Each row ties the status flag to a text that suits it, so both should be taken from the same
// row. Several rows may share a flag.
extern constexpr HostActivity HOST_ACTIVITIES[] = {
    {FLAG_IN_DOOR, "PLAYING A DOOR GAME"},
    {FLAG_IN_DOOR, "IN DOOR: STAR TRADERS"},
    {FLAG_IN_DOOR, "IN DOOR: TRIVIA CHALLENGE"},
    {FLAG_IN_DOOR, "IN DOOR: BBS CHESS LADDER"},
    {FLAG_FILE_TRANSFER, "DOWNLOADING UTILS12.ZIP (ZMODEM)"},
    {FLAG_FILE_TRANSFER, "DOWNLOADING NEWFILES.TXT (YMODEM)"},
    {FLAG_FILE_TRANSFER, "UPLOADING GAMEPAK3.ZIP (ZMODEM)"},
    {FLAG_VIEWING_FILE, "VIEWING FILE LIST: AREA 3"},
    {FLAG_VIEWING_FILE, "READING BULLETIN 2"},
    {FLAG_VIEWING_FILE, "VIEWING FILE_ID.DIZ OF DEMO.ZIP"},
    {FLAG_ENTERING_MESSAGE, "ENTERING MESSAGE IN GENERAL"},
    {FLAG_ENTERING_MESSAGE, "REPLYING TO THE SYSOP"},
    {FLAG_HANDLING_MAIL, "READING MAIL"},
    {FLAG_HANDLING_MAIL, "SCANNING MESSAGE BASES"},
    {FLAG_SYSOP_CHAT, "CHATTING WITH THE SYSOP"},
    {FLAG_GROUP_CHAT, "GROUP CHAT ON CHANNEL 1"},
    {FLAG_PAGING_SYSOP, "PAGING THE SYSOP"},
    {FLAG_AVAILABLE, "AT MAIN MENU (AVAILABLE FOR CHAT)"},
    {FLAG_NO_CHAT, "AT MAIN MENU (DO NOT DISTURB)"},
};
extern constexpr const char* const HOST_BROADCASTS[] = {
    "SYSTEM GOES DOWN FOR BACKUP AT 3 AM",
    "NEW FILES ADDED TO AREA 3 - CHECK THEM OUT!",
    "THE SYSOP IS AVAILABLE FOR CHAT",
    "PLEASE KEEP IT CLEAN IN GROUP CHAT",
    "TIME BANK IS OPEN AGAIN",
};

// Each table is measured against the width of its own field, so a new entry that is too long stops
// the build here.
static_assert(AllFit(HOST_NAMES, REC_NAME_LEN));
static_assert(AllFit(HOST_CITIES, REC_CITY_LEN));
static_assert(ActivitiesFit(HOST_ACTIVITIES));
static_assert(AllFit(HOST_BROADCASTS, REC_MESSAGE_LEN));

// Computed from the arrays, so adding or removing an entry needs no other edit.
const size_t HOST_NAME_COUNT = std::size(HOST_NAMES);
const size_t HOST_CITY_COUNT = std::size(HOST_CITIES);
const size_t HOST_ACTIVITY_COUNT = std::size(HOST_ACTIVITIES);
const size_t HOST_BROADCAST_COUNT = std::size(HOST_BROADCASTS);

// Defined as arrays and not as pointers, to match the type the header declares.
const char HOST_OP_IDLE[] = "WAITING FOR CALLER";
const char HOST_OP_LOGON[] = "LOGGING ON";
const char HOST_OP_NEWUSER[] = "NEW USER QUESTIONNAIRE";
const char HOST_OP_LOGOFF[] = "LOGGING OFF";
const char HOST_OP_EVENT[] = "RUNNING NIGHTLY MAINTENANCE EVENT";
