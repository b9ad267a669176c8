/*
 * Joins window resources and dialog templates into one table for binding.
 */
#include "resources/resources.h"

// The window rows are copied during start-up, so no other file's static initializer may read them.
const RESOURCEDEF programResources[] = {
    mainWindowResource,
    lastCallersResource,
    statisticsResource,
    {IDD_SETTINGS, nullptr, 0, nullptr, 0, nullptr, &settingsDlgTemplate},
    {IDD_NODEEDIT, nullptr, 0, nullptr, 0, nullptr, &nodeEditDlgTemplate},
    {IDD_ABOUT, nullptr, 0, nullptr, 0, nullptr, &aboutDlgTemplate},
};
const int programResourceCount = sizeof programResources / sizeof programResources[0];
