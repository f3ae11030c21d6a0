// What the backup job tests share: a machine root whose C: is the root
// itself with a console user (root, through a logind fixture), job files
// written as the desktop application writes them, report files read back,
// and a reader of finished sets that checks them the way a restore would:
// the independent set parser for every volume, the stored pieces joined
// across volumes, zlib's CRC-32 over the stored bytes, then the codecs
// undone and the data stream of every file compared with its source.
#pragma once

#include "common/AesStream.h"
#include "common/LzCodec.h"
#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace backupjob_test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string TextBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* words[] = {"backup ", "volume ", "catalog ", "entry ", "stream\n", "set ", "block "};
  std::string s;
  while (s.size() < size) s += words[gen() % 7];
  s.resize(size);
  return s;
}

// UTF-16LE report text (after FF FE) as UTF-8.
inline std::string ReadUtf16(const fs::path& p) {
  const std::string bytes = ReadAll(p);
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return platform::ToUtf8(text);
}

// platform.ini of the tests: C: is the machine root; D: is its folder
// "driveD"; \\srv1\share is the folder "share" in it; root is the console
// user of seat0.
inline void WriteTestPlatformIni(const std::string& root) {
  WriteAll(root + "/fixture/logind/seats/seat0", "ACTIVE=c1\n");
  WriteAll(root + "/fixture/logind/sessions/c1",
           "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  fs::create_directories(root + "/fixture/proc");
  fs::create_directories(root + "/share");
  fs::create_directories(root + "/driveD");
  WriteAll(root + "/etc/keepline/platform.ini",
           "[drives]\nC=" + root + "\nD=" + root + "/driveD\n[unc]\n\\\\srv1\\share=" + root + "/share\n[identity]\nlogind=fixture/logind\n"
           "utmp=/nonexistent/utmp\nproc=fixture/proc\n");
}

inline std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct JobSpec {
  int id = 7;
  std::string name = "Daily";
  std::string minorType = "completed_backup";
  bool compression = false;
  std::string password;  // stored form; empty: no encryption
  int keySize = 0;
  int spanMiB = 0;
  bool compare = false;
  std::string host = "PC1";
  std::string ip = "10.0.0.1";
  std::vector<std::string> sources;  // Windows paths
  std::string destination;           // Windows path or FTP folder path
  std::string filterTypes;
  int filterAction = 0;
  std::string ftpHost, ftpUser, ftpPassword;  // ftpPassword stored form
  int ftpPort = 0;
  int workers = -1;  // job_def "workers"; -1 leaves the attribute out
};

inline std::string JobXml(const JobSpec& j) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" << j.id << "\" name=\"" << XmlEscape(j.name)
    << "\" major_type=\"standard\" minor_type=\"" << j.minorType << "\" state=\"1\" span_size=\"" << j.spanMiB
    << "\" compression=\"" << (j.compression ? 1 : 0) << "\" compare=\"" << (j.compare ? 1 : 0) << "\"";
  if (!j.password.empty()) x << " password=\"" << XmlEscape(j.password) << "\" key_size=\"" << j.keySize << "\"";
  if (j.workers >= 0) x << " workers=\"" << j.workers << "\"";
  x << " open_file=\"0\">\n<schedule category=\"now\"/>\n<source><host name=\"" << j.host << "\" ip=\"" << j.ip
    << "\"><filesystem>";
  for (const std::string& s : j.sources) x << "<node path=\"" << XmlEscape(s) << "\" hd_number=\"-1\"/>";
  x << "</filesystem></host></source>\n<destination host=\"PC1\" ip=\"10.0.0.1\"><path value=\""
    << XmlEscape(j.destination) << "\"/></destination>\n";
  if (!j.filterTypes.empty()) x << "<filter types=\"" << j.filterTypes << "\" action=\"" << j.filterAction << "\"/>\n";
  if (!j.ftpHost.empty()) {
    x << "<ftp host=\"" << j.ftpHost << "\" user=\"" << j.ftpUser << "\" password=\"" << XmlEscape(j.ftpPassword)
      << "\" port=\"" << j.ftpPort << "\"/>\n";
  }
  x << "<notification/>\n</job_def>\n";
  return x.str();
}

inline std::string DataFolder(const std::string& root) { return root + "/var/lib/Morvane Holdwerks/Qvr Keepline 5"; }

inline void WriteJob(const std::string& root, const JobSpec& j) {
  WriteAll(DataFolder(root) + "/Jobs/" + std::to_string(j.id) + ".bjf", JobXml(j));
}

inline fs::path ReportFolder(const std::string& root, const JobSpec& j, int n) {
  std::string name = j.name + "_" + std::to_string(j.id) + "_report";
  if (n > 0) name += "." + std::to_string(n);
  return fs::path(DataFolder(root)) / "Reports/Backup/Standard" / name;
}

using Fields = std::map<std::string, std::string>;

// The independent parser's fields of a volume or descriptor; "bad" holds
// its message when the file breaks the layout.
inline Fields ParseSetFile(const std::string& kind, const fs::path& file) {
  Fields fields;
  const auto result = keepline::testing::RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, kind, file.string()}, 60);
  if (result.exitCode != 0) {
    fields["bad"] = result.output;
    return fields;
  }
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

inline std::string Get(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}
inline long long Num(const Fields& f, const std::string& key) {
  const std::string v = Get(f, key);
  return v.empty() ? -1 : std::stoll(v);
}

// A Windows path under C: as the Linux path of the machine root.
inline std::string LinuxOf(const std::string& root, const std::string& windows) {
  std::string rest = windows.size() > 2 ? windows.substr(2) : std::string();
  for (char& c : rest) c = c == '\\' ? '/' : c;
  return root + rest;
}

// The BACKUP_DATA body of a backup stream; false when the records do not
// fit, unless `cut` allows the stream of a source not read to its end.
inline bool DataStreamOf(const std::string& stream, std::string* data, bool cut = false, std::string* link = nullptr) {
  size_t p = 0;
  data->clear();
  if (link) link->clear();
  while (p < stream.size()) {
    if (p + 20 > stream.size()) return false;
    uint32_t id, nameSize;
    uint64_t size;
    std::memcpy(&id, stream.data() + p, 4);
    std::memcpy(&size, stream.data() + p + 8, 8);
    std::memcpy(&nameSize, stream.data() + p + 16, 4);
    p += 20 + nameSize;
    if (p + size > stream.size()) {
      if (!cut || p > stream.size()) return false;
      if (id == 1) *data += stream.substr(p);
      return true;
    }
    if (id == 1) *data += stream.substr(p, size);
    if (id == 8 && link) *link = stream.substr(p, size);
    p += size;
  }
  return true;
}

// Undoes the codecs of a stored item: false when the data does not decode.
inline bool DecodeStored(const std::string& stored, bool lz, bool aes, const std::u16string& password, int bits,
                         std::string* plain) {
  plain->clear();
  std::vector<BYTE> work(kLzWorkMemorySize);
  CAesStream cipher;
  if (aes) {
    cipher.Reset();
    if (!cipher.SetKey(password.data(), password.size() * 2, bits)) return false;
  }
  if (!lz) {
    if (!aes) {
      *plain = stored;
      return true;
    }
    std::vector<BYTE> out(stored.size() + 64);
    size_t n = out.size();
    if (!cipher.Decrypt(stored.data(), stored.size(), true, out.data(), n)) return false;
    plain->assign(reinterpret_cast<char*>(out.data()), n);
    return true;
  }
  size_t p = 0;
  std::vector<BYTE> chunk, out(262144 + 1024);
  while (p < stored.size()) {
    if (p + 9 > stored.size() && p + 3 > stored.size()) return false;
    const BYTE* c = reinterpret_cast<const BYTE*>(stored.data()) + p;
    if (p + LzChunkHeaderLength(c[0]) > stored.size()) return false;
    const size_t length = LzChunkLength(c);
    if (length == 0 || p + length > stored.size()) return false;
    const BYTE* lzChunk = c;
    size_t lzLength = length;
    if (aes) {
      chunk.resize(length + 64);
      size_t n = chunk.size();
      if (!cipher.DecryptChunk(c, length, true, chunk.data(), n)) return false;
      lzChunk = chunk.data();
      lzLength = n;
    }
    const size_t got = LzDecompressBlock(lzChunk, lzLength, out.data(), out.size(), work.data());
    if (got == 0) return false;
    plain->append(reinterpret_cast<char*>(out.data()), got);
    p += length;
  }
  return true;
}

struct StoredFile {
  std::string path;   // Windows path of the file
  std::string data;   // its data stream after decoding
  std::string link;   // a symbolic link's text (its reparse record)
  long long flags = 0;
  int pieces = 0;
};

struct SetReadBack {
  std::vector<fs::path> volumes;  // in set order, the last one last
  std::vector<StoredFile> files;
  std::vector<std::string> folders;
  long long computerEntries = 0;
  std::string problem;  // empty when every check passed
  long long checkedCrcs = 0;
  // The set end of the last volume: the job's file counter and the stored
  // data bytes it wrote (every volume closed by spanning carries 0 in both).
  long long fileCounter = 0;
  long long totalStored = 0;
  long long recordedStored = 0;  // the stored sizes of the last volume's records, added
};

// Reads a finished set from its last volume (Linux path). Every volume
// must parse, each one closed by spanning with 0 as its set end's counts;
// each file's pieces are joined in catalog order across volumes, zlib's
// CRC-32 of its stored bytes must equal the recorded one, and its stored
// bytes must decode to a backup stream.
inline SetReadBack ReadBackSet(const fs::path& lastVolume, bool lz, bool aes, const std::u16string& password,
                               int bits) {
  SetReadBack out;
  const Fields last = ParseSetFile("volume", lastVolume);
  if (last.count("bad")) {
    out.problem = "last volume: " + Get(last, "bad");
    return out;
  }
  const long long names = Num(last, "volume_names.count");
  for (long long i = 0; i < names; ++i) {
    const std::string name = Get(last, "volume_names." + std::to_string(i));
    out.volumes.push_back(lastVolume.parent_path() / name.substr(name.rfind('\\') + 1));
  }
  out.volumes.push_back(lastVolume);
  std::vector<std::string> volumeBytes;
  for (size_t v = 0; v < out.volumes.size(); ++v) {
    const Fields f = ParseSetFile("volume", out.volumes[v]);
    if (f.count("bad")) {
      out.problem = out.volumes[v].string() + ": " + Get(f, "bad");
      return out;
    }
    const bool isLast = v + 1 == out.volumes.size();
    if (Num(f, "eset.last") != (isLast ? 1 : 0) || Num(f, "eset.volume") != static_cast<long long>(v + 1)) {
      out.problem = "volume order broken at " + out.volumes[v].string();
      return out;
    }
    if (!isLast && (Num(f, "eset.file_counter") != 0 || Num(f, "eset.total_stored") != 0)) {
      out.problem = "a volume closed by spanning carries counts in its set end: " + out.volumes[v].string();
      return out;
    }
    volumeBytes.push_back(ReadAll(out.volumes[v]));
  }
  out.fileCounter = Num(last, "eset.file_counter");
  out.totalStored = Num(last, "eset.total_stored");

  const long long count = Num(last, "records.count");
  std::string folder, pendingPath, pendingStored;
  int pendingPieces = 0;
  int previousVolume = 0;
  for (long long i = 0; i < count; ++i) {
    const std::string r = "records." + std::to_string(i) + ".";
    const long long kind = Num(last, r + "kind");
    const long long volume = Num(last, r + "volume");
    const long long flags = Num(last, r + "flags");
    const std::string path = Get(last, r + "path");
    if (volume < 1 || volume > static_cast<long long>(volumeBytes.size())) {
      out.problem = "record in no volume: " + path;
      return out;
    }
    const std::string& bytes = volumeBytes[volume - 1];
    const unsigned long long position = Num(last, r + "volume_position");
    const unsigned long long stored = Num(last, r + "stored_size");
    if (position + stored > bytes.size()) {
      out.problem = "piece beyond its volume: " + path;
      return out;
    }
    out.recordedStored += static_cast<long long>(stored);
    const bool firstOfVolume = volume != previousVolume;
    previousVolume = static_cast<int>(volume);
    if (kind == 102) {
      ++out.computerEntries;
      continue;
    }
    if (kind == 101) {
      if (!(firstOfVolume && path == pendingPath)) {
        folder = path;
        out.folders.push_back(path);
      }
      continue;
    }
    std::string piece = bytes.substr(position, stored);
    if (firstOfVolume && !pendingPath.empty() && path == pendingPath) {
      pendingStored += piece;
      ++pendingPieces;
    } else {
      pendingPath = path;
      pendingStored = piece;
      pendingPieces = 1;
    }
    // The data offset counts the file's stored bytes from its start to the
    // end of this piece.
    if (Num(last, r + "data_offset") != static_cast<long long>(pendingStored.size())) {
      out.problem = "data offset " + Get(last, r + "data_offset") + " of " + path + " piece " +
                    std::to_string(pendingPieces) + " is not its stored bytes so far, " +
                    std::to_string(pendingStored.size());
      return out;
    }
    if (Num(last, r + "checksum_flag") != 1) continue;  // continues in the next volume, or no data
    const unsigned long crc = crc32(0L, reinterpret_cast<const Bytef*>(pendingStored.data()), pendingStored.size());
    if (static_cast<long long>(crc) != Num(last, r + "checksum")) {
      out.problem = "CRC differs for " + path;
      return out;
    }
    ++out.checkedCrcs;
    StoredFile file;
    file.path = folder + "\\" + path;
    file.flags = flags;
    file.pieces = pendingPieces;
    std::string stream;
    if (!DecodeStored(pendingStored, lz, aes, password, bits, &stream) || !DataStreamOf(stream, &file.data, (flags & 0x10) != 0, &file.link)) {
      out.problem = "stored data does not decode for " + file.path;
      return out;
    }
    out.files.push_back(std::move(file));
    pendingPath.clear();
  }
  return out;
}

inline const StoredFile* FindFile(const SetReadBack& set, const std::string& windowsPath) {
  for (const StoredFile& f : set.files) {
    if (f.path == windowsPath) return &f;
  }
  return nullptr;
}

}  // namespace backupjob_test
