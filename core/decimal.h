// The one way the program writes a number as text: the node number in the
// list lines and placeholders, and the code in "Unknown Flag n".
#pragma once

// Digits of the largest 32-bit value.
constexpr int DECIMAL_DIGITS_MAX = 10;

// Writes v in decimal, most significant digit first and without a
// terminating zero, into out (DECIMAL_DIGITS_MAX bytes take any value);
// returns the number of digits. constexpr, so the status texts can be
// built with it at compile time.
constexpr int FormatDecimal(unsigned v, char* out) {
  int n = 0;
  for (unsigned rest = v; rest >= 10; rest /= 10) ++n;
  for (int i = n; i >= 0; --i) {
    out[i] = char('0' + v % 10);
    v /= 10;
  }
  return n + 1;
}
