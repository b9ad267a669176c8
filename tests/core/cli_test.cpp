// The command-line reader every program uses: the one bounded-number
// reader, and the words, values and errors of an option table.
#include "core/cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

// The whole text has to be the number: blanks, a plus sign, trailing letters, hex and exponent
// forms are refused rather than read in part. Both bounds are themselves allowed. The LLONG_MIN
// row matters because its magnitude is one more than LLONG_MAX, so gathering the digits as a
// positive long long and negating at the end would overflow.
TEST(BoundedNumber, TakesDigitsWithinBoundsOnly) {
  struct Case {
    const char* text;
    long long lo, hi;
    bool ok;
    long long value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"11", 0, 10, false, 0},  // one past the top
      {"1", 2, 10, false, 0},   // one below the bottom
      {"2", 2, 10, true, 2},
      {"007", 0, 10, true, 7},
      {"-1", 0, 10, false, 0},  // no sign where no number is negative
      {"-10000", -10000, 10000, true, -10000},
      {"-10001", -10000, 10000, false, 0},
      {"-0", -5, 5, true, 0},
      {"-", -5, 5, false, 0},
      {"+5", 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"5x", 0, 10, false, 0},
      {"x5", 0, 10, false, 0},
      {"0x5", 0, 10, false, 0},
      {"1e3", 0, 10000, false, 0},
      {"", 0, 10, false, 0},
      {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
      {"9223372036854775808", 0, LLONG_MAX, false, 0},  // past 64 bits signed
      {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
      {"-9223372036854775809", LLONG_MIN, 0, false, 0},
      {"99999999999999999999999", 0, LLONG_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // No row expects this value, so a write after a refusal and a missing write after a success
    // both show.
    long long got = -12345;
    EXPECT_EQ(ReadBoundedNumber(c.text, c.lo, c.hi, &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.value : -12345) << "a refused text changed the result";
  }
  // A null text is refused like a malformed one. It stays out of the table because the trace line
  // above builds a std::string from each row's text.
  long long untouched = 3;
  EXPECT_FALSE(ReadBoundedNumber(nullptr, 0, 10, &untouched));
  EXPECT_EQ(untouched, 3);
}

// Only an upper bound is passed here. One past ULLONG_MAX must be refused, not wrap to 0, and "-4"
// must not turn into 18446744073709551612, as strtoull would make of it.
TEST(BoundedNumber, UnsignedTakesTheFull64Bits) {
  struct Case {
    const char* text;
    unsigned long long hi;
    bool ok;
  } cases[] = {
      {"18446744073709551615", ULLONG_MAX, true},
      {"18446744073709551616", ULLONG_MAX, false},
      {"11", 10, false},
      {"10", 10, true},
      {"-4", ULLONG_MAX, false},
      {"", ULLONG_MAX, false},
      {"4k", ULLONG_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long long got = 0;
    EXPECT_EQ(ReadBoundedUnsigned(c.text, c.hi, &got), c.ok);
  }
  // The loop compares only the verdicts; this checks that the largest value also arrives whole.
  unsigned long long got = 0;
  ASSERT_TRUE(ReadBoundedUnsigned("18446744073709551615", ULLONG_MAX, &got));
  EXPECT_EQ(got, ULLONG_MAX);
}

namespace {

// The numbers matter: ReadAll prints ids as digits, so "1=a.dat" below means O_FILE and "4=5"
// means O_LAST. Reordering the names breaks the expected strings.
enum { O_HELP, O_FILE, O_QUIET, O_COUNT, O_LAST };

// "--file" is a prefix of "--file-version", so a match on the beginning alone would misread the
// longer one. In the message of --count, the first %s takes the option and the second the refused
// text.
constexpr CliOption TABLE[] = {
    {"-h", CLI_NO_VALUE, O_HELP},
    {"--help", CLI_NO_VALUE, O_HELP},
    {"--file", CLI_VALUE, O_FILE},
    {"--file-version", CLI_VALUE, O_FILE},
    {"--quiet", CLI_NO_VALUE, O_QUIET},
    {"--count", CLI_VALUE, O_COUNT, 1, 100, "%s: '%s' is not a count from 1 to 100"},
    {"--last", CLI_VALUE_AFTER_EQUALS, O_LAST},
};

// Everything CliNext hands back for a command line, one entry a call:
// "id=value" for an option, "word:WORD", or "bad:WHY" (which ends it).
std::vector<std::string> ReadAll(std::vector<const char*> args) {
  // The reader expects an argv, whose first entry is the program's name and is not handed back.
  // The list is a copy, so the caller's row stays as it was.
  args.insert(args.begin(), "prog");
  CliReader reader;
  CliStart(&reader, int(args.size()), args.data(), TABLE);
  std::vector<std::string> got;
  char why[200];
  // Table ids and the CLI_ results come back through the same int, so no id in a table may equal
  // CLI_END, CLI_BAD or CLI_WORD.
  for (int id; (id = CliNext(&reader, why, sizeof why)) != CLI_END;) {
    if (id == CLI_BAD) {
      got.push_back(std::string("bad:") + why);
      break;
    }
    if (id == CLI_WORD) {
      got.push_back(std::string("word:") + reader.word);
      continue;
    }
    // A null value means that none was given, while "--file=" gives an empty one: "(none)" against
    // nothing after the "=".
    got.push_back(std::to_string(id) + "=" + (reader.value ? reader.value : "(none)"));
  }
  return got;
}

using Got = std::vector<std::string>;

struct Case {
  std::vector<const char*> args;
  Got got;
};

void ExpectReads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(ReadAll(c.args), c.got);
  }
}

}  // namespace

// An option that needs a value takes the next word whatever it looks like. The first "--" is
// swallowed and everything after it is a word, so a second "--" comes back as one.
TEST(OptionReader, ReadsValuesAndWordsInOrder) {
  ExpectReads({
      {{}, {}},
      {{"--file", "a.dat", "--quiet"}, {"1=a.dat", "2=(none)"}},
      {{"--file=a.dat"}, {"1=a.dat"}},
      {{"--file="}, {"1="}},
      {{"--file", "--quiet"}, {"1=--quiet"}},  // a value may look like an option
      {{"--file", "x=y"}, {"1=x=y"}},
      {{"--file-version", "3"}, {"1=3"}},
      {{"w1", "--quiet", "w2"}, {"word:w1", "2=(none)", "word:w2"}},
      {{"-"}, {"word:-"}},
      {{"-h"}, {"0=(none)"}},
      {{"--help"}, {"0=(none)"}},
      // Only after "=": the next word is a word of its own.
      {{"--last", "5"}, {"4=(none)", "word:5"}},
      {{"--last=5"}, {"4=5"}},
      // "--" ends the options.
      {{"--quiet", "--", "--file", "-h"}, {"2=(none)", "word:--file", "word:-h"}},
      {{"--", "--"}, {"word:--"}},
  });
}

// Options ahead of the faulty one are still handed back first, as "--quiet -hx" shows. The "="
// alone counts as giving a value, which is why "--help=" is refused though nothing follows it.
TEST(OptionReader, RefusesWhatNoTableHolds) {
  ExpectReads({
      {{"--bogus"}, {"bad:unknown option --bogus"}},
      {{"--bogus=1"}, {"bad:unknown option --bogus=1"}},
      {{"-x"}, {"bad:unknown option -x"}},
      {{"--quiet", "-hx"}, {"2=(none)", "bad:unknown option -hx"}},  // no clusters
      {{"--fi", "a"}, {"bad:unknown option --fi"}},   // no abbreviation, even a unique one
      {{"--qui"}, {"bad:unknown option --qui"}},
      {{"---file", "a"}, {"bad:unknown option ---file"}},
      {{"-file", "a"}, {"bad:unknown option -file"}},
      {{"--file"}, {"bad:--file needs a value"}},
      {{"--quiet", "--count"}, {"2=(none)", "bad:--count needs a value"}},
      {{"--quiet=yes"}, {"bad:--quiet takes no value"}},
      {{"--help="}, {"bad:--help takes no value"}},
  });
}

// A number's bounds and message come from its row; for a program that
// takes no words, a word is named as what it looks like.
TEST(OptionReader, NumbersAndUnexpectedWords) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* why;
  } cases[] = {
      {{"--count", "1"}, true, ""},
      {{"--count=100"}, true, ""},
      {{"--count", "0"}, false, "--count: '0' is not a count from 1 to 100"},
      {{"--count", "101"}, false, "--count: '101' is not a count from 1 to 100"},
      {{"--count", "ten"}, false, "--count: 'ten' is not a count from 1 to 100"},
      {{"--count="}, false, "--count: '' is not a count from 1 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<const char*> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliReader reader;
    CliStart(&reader, int(args.size()), args.data(), TABLE);
    // Starts empty so that the accepted rows, which expect "", also show that no message was
    // written.
    char why[200] = "";
    // CliNext does not judge the number: "ten", "101" and even the empty value of "--count=" pass
    // here with the option's id, and only CliNumber below refuses them.
    ASSERT_EQ(CliNext(&reader, why, sizeof why), O_COUNT);
    long long n = 0;
    EXPECT_EQ(CliNumber(reader, &n, why, sizeof why), c.ok);
    EXPECT_STREQ(why, c.why);
  }

  struct Word {
    std::vector<const char*> args;
    const char* why;
  } words[] = {
      {{"board.dat"}, "unexpected argument board.dat"},
      {{"-"}, "unknown option -"},
      {{"--", "-x"}, "unexpected argument -x"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const Word& w : words) {
    SCOPED_TRACE(w.why);
    std::vector<const char*> args{"prog"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    CliReader reader;
    CliStart(&reader, int(args.size()), args.data(), TABLE);
    char why[200] = "";
    // CliNextOption turns a word into an error. A lone "-", which CliNext hands back as a word, is
    // named an unknown option here, while "-x" after "--" is an unexpected argument.
    EXPECT_EQ(CliNextOption(&reader, why, sizeof why), CLI_BAD);
    EXPECT_STREQ(why, w.why);
  }
}

// --last [N]: the next word is looked at, and taken only when asked.
TEST(OptionReader, PeekAndSkipTheNextWord) {
  const char* args[] = {"prog", "--last", "7", "--quiet"};
  CliReader reader;
  CliStart(&reader, 4, args, TABLE);
  char why[200];
  ASSERT_EQ(CliNext(&reader, why, sizeof why), O_LAST);
  // Peeking does not move the reader. Without the skip that follows, the next call would hand back
  // "7" as a word instead of O_QUIET.
  ASSERT_STREQ(CliPeek(reader), "7");
  CliSkip(&reader);
  EXPECT_EQ(CliNext(&reader, why, sizeof why), O_QUIET);
  // Nothing is left after --quiet, so there is no word to look at and the peek gives null.
  EXPECT_EQ(CliPeek(reader), nullptr);
  EXPECT_EQ(CliNext(&reader, why, sizeof why), CLI_END);

  const char* ended[] = {"prog", "--last", "--", "7"};
  // The same reader, already at its end, is started again on a new command line.
  CliStart(&reader, 4, ended, TABLE);
  ASSERT_EQ(CliNext(&reader, why, sizeof why), O_LAST);
  // The peek shows the raw next entry, even the "--" that ends the options. CliNext then passes
  // over it and gives "7" as a word, so a caller must check what it peeked before skipping it.
  EXPECT_STREQ(CliPeek(reader), "--");  // not a count: left to be read
  EXPECT_EQ(CliNext(&reader, why, sizeof why), CLI_WORD);
  EXPECT_STREQ(reader.word, "7");
}
