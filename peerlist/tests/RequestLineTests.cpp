/*
 * These tests pin down the three steps from raw bytes to a request: LineAssembler joins pieces
 * into lines, SplitWords cuts a line into words, and ParseKind takes the kind option out of the
 * words. The assembler is driven by hand with split and oversized input; the other two run through
 * tables of input and expected result.
 */
#include "peerlist/RequestLine.h"

#include <gtest/gtest.h>

using namespace peerlist;

TEST(RequestLine, LinesComeWholeFromPiecesAndLongOnesAreRefused) {
  LineAssembler lines;
  std::string line;
  lines.Append("ls \"C:\\a", 8);
  EXPECT_EQ(lines.Next(line), LineAssembler::Result::kNeedMore);
  lines.Append(" b\"\r\nquit\n", 10);
  ASSERT_EQ(lines.Next(line), LineAssembler::Result::kLine);
  // Only the line feed is taken off. The carriage return stays in the line, and SplitWords later
  // treats it as white space.
  EXPECT_EQ(line, "ls \"C:\\a b\"\r");
  ASSERT_EQ(lines.Next(line), LineAssembler::Result::kLine);
  EXPECT_EQ(line, "quit");
  EXPECT_EQ(lines.Next(line), LineAssembler::Result::kNeedMore);
  EXPECT_EQ(lines.Pending(), 0u);

  // Exactly the limit is a line; one byte more, with or without a feed yet, is not.
  const std::string longest(kMaxLineBytes, 'x');
  LineAssembler atLimit;
  atLimit.Append(longest.data(), longest.size());
  EXPECT_EQ(atLimit.Next(line), LineAssembler::Result::kNeedMore);
  atLimit.Append("\n", 1);
  ASSERT_EQ(atLimit.Next(line), LineAssembler::Result::kLine);
  EXPECT_EQ(line.size(), kMaxLineBytes);
  // The bare "y" case matters most: a line already over the limit must be refused before its line
  // feed comes, or a sender could make the buffer grow without end.
  for (const std::string& tail : {std::string("y"), std::string("y\n")}) {
    LineAssembler over;
    const std::string bytes = longest + tail;
    for (std::size_t i = 0; i < bytes.size(); i += 1000) over.Append(bytes.data() + i, std::min<std::size_t>(1000, bytes.size() - i));
    EXPECT_EQ(over.Next(line), LineAssembler::Result::kTooLong) << tail.size();
  }
}

TEST(RequestLine, WordsSplitLikeACommandLineAndKindsAreFound) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } splits[] = {
      {"", {}},
      {"  \t\r", {}},
      {"ls", {"ls"}},
      {"ls \"C:\\Program Files\\x\"\r", {"ls", "C:\\Program Files\\x"}},
      {"ls C:\\Program Files", {"ls", "C:\\Program", "Files"}},
      {"logon 'a b' \"\"", {"logon", "a b", ""}},
      {"ls a\"b c\"d", {"ls", "ab cd"}},
      {"ls \"unclosed rest", {"ls", "unclosed rest"}},
  };
  for (const auto& s : splits) EXPECT_EQ(SplitWords(s.line), s.words) << s.line;

  // The kind is "fs" unless a known one is given, joined to -t or as the next argument. "--" ends
  // the options, so the "-tjob" after it is a plain word.
  const struct {
    std::vector<std::string> args;
    std::string kind;
    std::vector<std::string> words;
  } kinds[] = {
      {{}, "fs", {}},
      {{"-tjob"}, "job", {}},
      {{"-t", "job"}, "job", {}},
      {{"C:\\x", "-tfoo", "-t", "fs"}, "fs", {"C:\\x"}},
      {{"user", "-tjob", "pw"}, "job", {"user", "pw"}},
      {{"-x", "a", "--", "-tjob"}, "fs", {"a", "-tjob"}},
      {{"-t"}, "fs", {}},
      {{"-"}, "fs", {"-"}},
  };
  for (const auto& k : kinds) {
    const KindAndWords result = ParseKind(k.args);
    EXPECT_EQ(result.kind, k.kind);
    EXPECT_EQ(result.words, k.words);
  }
}
