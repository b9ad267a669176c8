// Code page 437 at the layer's edge: the program's texts are single bytes in
// the code page of the host's files; Qt works in Unicode. The table itself
// lives in its own library below this layer, shared with the program's core
// and the terminal front end.
#include "codepage/codepage.h"
#include "pm/pm_internal.h"

namespace pm {

QString fromCp437(const char* text, int length) {
  QString out;
  if (!text) return out;
  if (length < 0) length = static_cast<int>(std::char_traits<char>::length(text));
  out.resize(length);
  QChar* d = out.data();
  for (int i = 0; i < length; ++i) d[i] = QChar(Cp437ToUnicode[static_cast<unsigned char>(text[i])]);
  return out;
}

// A character outside the code page becomes '?', one per character (a
// surrogate pair is one character).
std::string toCp437(const QString& text) {
  std::string out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
      out.push_back('?');
      continue;
    }
    unsigned char b = UnicodeToCp437(c.unicode());
    out.push_back(b ? static_cast<char>(b) : '?');
  }
  return out;
}

}  // namespace pm
