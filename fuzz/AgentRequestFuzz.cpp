// libFuzzer target: the agent protocol's request framing over arbitrary
// bytes delivered in arbitrary pieces, the word and kind split of each line
// taken, and the client's parse of each line as every kind of reply record.
#include "agentshim/ReplyParser.h"
#include "peerlist/RequestLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the reads deliver.
  const size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  peerlist::LineAssembler lines;
  size_t taken = 0;
  std::string line;
  for (size_t at = 0; at < n; at += piece) {
    const size_t len = piece < n - at ? piece : n - at;
    lines.Append(bytes + at, len);
    for (;;) {
      const auto result = lines.Next(line);
      if (result == peerlist::LineAssembler::Result::kNeedMore) break;
      if (result == peerlist::LineAssembler::Result::kTooLong) return 0;
      if (line.size() > peerlist::kMaxLineBytes || line.find('\n') != std::string::npos) std::abort();
      taken += line.size() + 1;
      const std::vector<std::string> words = peerlist::SplitWords(line);
      size_t chars = 0;
      for (const std::string& w : words) chars += w.size();
      if (chars > line.size()) std::abort();
      peerlist::ParseKind(words);
      KPL::Drive_Entry drive;
      agentshim::ParseDriveLine(line, drive);
      KPL::File_Entry file;
      agentshim::ParseFileLine(line, file);
      KPL::Network_Entry network;
      agentshim::ParseNetworkLine(line, network);
      KPL::Job_Entry job;
      agentshim::ParseJobLine(line, job);
      agentshim::ParseStatus(line);
      if (drive.label[35] != 0 || drive.fileSystem[63] != 0 || file.name[259] != 0 || network.remoteName[259] != 0)
        std::abort();
    }
    if (taken + lines.Pending() != at + len) std::abort();
  }
  return 0;
}
