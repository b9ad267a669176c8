// Kestrix/2: node status monitor for a multi-node bulletin-board host.
// It takes no arguments; everything it needs is in "kestrix2.ini".
#include "shell/shell.h"

int main() { return KestrixMain(); }
