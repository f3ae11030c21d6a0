/*
 * Turns received bytes into lines and lines into words. A reader appends what arrived, calls Next
 * until it needs more, splits each line with SplitWords and, where a command takes a kind, passes
 * the words to ParseKind.
 */
#include "peerlist/RequestLine.h"

namespace peerlist {

LineAssembler::Result LineAssembler::Next(std::string& line) {
  const std::size_t feed = m_buffer.find('\n', m_start + m_scan);
  if (feed == std::string::npos) {
    // The next call searches only new bytes. The count is relative to m_start, so it stays right
    // when the taken part is erased.
    m_scan = m_buffer.size() - m_start;
    // Exactly 8192 bytes are still allowed, since the line feed may be the next byte; 8193 are
    // not.
    if (m_scan > kMaxLineBytes) return Result::kTooLong;
    // Taken lines are dropped once they are most of the buffer, so that it
    // never holds more than one line and one read.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
      m_buffer.erase(0, m_start);
      m_start = 0;
    }
    return Result::kNeedMore;
  }
  // Catches a long line whose feed came in the same read. Nothing is taken, so every further call
  // gives kTooLong again.
  if (feed - m_start > kMaxLineBytes) return Result::kTooLong;
  line.assign(m_buffer, m_start, feed - m_start);
  m_start = feed + 1;
  m_scan = 0;
  if (m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  return Result::kLine;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    while (i < line.size() && !IsSpace(line[i])) {
      const char c = line[i];
      // Quoted parts join what surrounds them: a"b c"d becomes the one word ab cd, and "" alone
      // gives an empty word.
      if (c == '"' || c == '\'') {
        const std::size_t close = line.find(c, i + 1);
        const std::size_t end = close == std::string_view::npos ? line.size() : close;
        word.append(line.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else {
        word.push_back(c);
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// For example, -t job -x a -- -b gives the kind "job" and the words "a" and "-b".
KindAndWords ParseKind(const std::vector<std::string>& args) {
  KindAndWords result;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (options && word == "--") {
      options = false;
      continue;
    }
    if (options && word.size() > 1 && word[0] == '-') {
      if (word[1] == 't') {
        if (word.size() > 2) {
          result.kind = word.substr(2);
        } else if (i + 1 < args.size()) {
          // Takes the next word whatever it is, even "--"; a "-t" at the very end leaves the kind
          // as it was.
          result.kind = args[++i];
        }
      }
      continue;
    }
    result.words.push_back(word);
  }
  return result;
}

}  // namespace peerlist
