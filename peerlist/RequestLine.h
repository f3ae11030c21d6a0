// The framing of the agent protocol, free of any socket: request lines
// assembled from whatever the reads delivered (at most kMaxLineBytes each),
// their split into words as a command line is split, and the kind option
// ("-tjob", "-t job") of the commands that take one. Values; one connection's
// assembler is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peerlist {

// The longest request or upload line taken, without its line feed.
inline constexpr std::size_t kMaxLineBytes = 8192;

class LineAssembler {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  void Append(const char* data, std::size_t size) { m_buffer.append(data, size); }
  // The next complete line, without its line feed (a carriage return stays);
  // kTooLong once kMaxLineBytes have come without a line feed.
  Result Next(std::string& line);
  // Bytes received and not yet taken as lines.
  std::size_t Pending() const { return m_buffer.size() - m_start; }

 private:
  std::string m_buffer;
  std::size_t m_start = 0;  // first byte not yet taken
  std::size_t m_scan = 0;   // bytes from m_start known to hold no line feed
};

// Words separated by white space (blank, tab, CR, VT, FF); a part in double
// or single quotes may hold white space and loses its quotes; an unclosed
// quote runs to the end of the line. Backslashes are ordinary characters.
std::vector<std::string> SplitWords(std::string_view line);

// The kind option ("t") scanned anywhere among the words, the last one
// given winning ("fs" by default), and the words that are no options, in
// order. A word "--" ends the options; other words that begin with "-" and
// are longer are options of no meaning here and are dropped.
struct KindAndWords {
  std::string kind = "fs";
  std::vector<std::string> words;
};
KindAndWords ParseKind(const std::vector<std::string>& args);

}  // namespace peerlist
