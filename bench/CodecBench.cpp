// Throughput of the block codecs against their peers on the same buffers:
// CRC-32 against zlib's crc32, the LZ codec against lz4 (default level) and
// zlib level 1, the cipher stream against Crypto++ AES in ECB mode and
// against itself with its bulk loops in the general library (lib). After
// the Google Benchmark output a table gives MB/s and the time ratio to the
// peer (ours / peer; below 1 is faster).
//
// KEEPLINE_CODEC_TEXTS="name=path,name=path" adds bodies of text of one's
// own (source code, a log, documents): the LZ codecs, ours and lz4, then
// compress and decode each file's 64 KiB blocks (its first 16 MiB), every
// block as its own chunk as the file engines store them.
#include "common/AesStream.h"
#include "common/Crc32.h"
#include "common/LzCodec.h"

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The file engines compress blocks of 64 to 256 KiB; the restore of small
// files decodes blocks of a few KiB.
constexpr size_t kSizes[] = {1024, 64 * 1024, 256 * 1024, 1024 * 1024, 16 * 1024 * 1024};
// Reads the last entry, so kSizes has to stay in ascending order. It gives 16 MiB, the length of
// both data bodies; the smaller sizes are measured on a prefix of the same bytes.
constexpr size_t kLargest = kSizes[std::size(kSizes) - 1];

// Text: the system's C headers, a large and varied body of real text; made-up
// sentences only when there are not enough of them.
const Bytes& TextData() {
  // Built once, on the first call, which Register's lambda makes before the measured loop starts,
  // so gathering the text is never part of a timing.
  static const Bytes data = [] {
    Bytes b;
    const size_t want = kLargest;
    std::error_code ec;
    // With the error_code overloads an unreadable or missing folder throws nothing: the walk just
    // ends, and the made-up sentences below supply what is still lacking.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && b.size() < want; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".h") continue;
      std::ifstream f(it->path(), std::ios::binary);
      b.insert(b.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A fixed seed, so the filler is the same in every run. The headers, though, are whatever this
    // machine has, so text figures compare well only between runs on one system.
    std::mt19937 rng(1);
    static const char* const kWords[] = {"the ", "backup ", "set ", "volume ", "of ", "file ", "restore ", "\n"};
    while (b.size() < want) {
      const char* w = kWords[rng() % 8];
      b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    // Files and words are appended whole, so b may have passed the wanted length; this cuts it
    // back to exactly kLargest.
    b.resize(want);
    return b;
  }();
  return data;
}

const Bytes& RandomData() {
  static const Bytes data = [] {
    Bytes b(kLargest);
    std::mt19937_64 rng(2);
    // Each step writes a full eight bytes. That stays inside the buffer because kLargest is a
    // multiple of 8: the last write starts at kLargest - 8.
    for (size_t i = 0; i < b.size(); i += 8) {
      const QWORD v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return data;
}

const Bytes& Data(bool text) { return text ? TextData() : RandomData(); }

// The bodies of text named by KEEPLINE_CODEC_TEXTS, in their order.
struct Corpus {
  // Becomes part of the benchmark's name, and so of the key under which times and sizes are kept.
  // Two bodies given the same name would share one entry in the summary.
  std::string name;
  Bytes data;  // whole 64 KiB blocks
};
constexpr size_t kCorpusBlock = 64 * 1024;

// Splits the variable at commas, then each item at its first '=', so a path may contain '=' but no
// comma. Unset or empty, it yields no bodies and only the fixed sizes are measured.
std::vector<Corpus> Corpora() {
  std::vector<Corpus> all;
  const char* spec = std::getenv("KEEPLINE_CODEC_TEXTS");
  std::string list = spec != nullptr ? spec : "";
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string item = list.substr(0, comma);
    // The item is taken off the list before anything can skip it, so every continue below still
    // moves the loop on.
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
    const size_t eq = item.find('=');
    // An item without '=' or with nothing before it is passed over silently; this also covers the
    // empty item between two commas.
    if (eq == std::string::npos || eq == 0) continue;
    std::ifstream f(item.substr(eq + 1), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Caps the body at 16 MiB and rounds it down to whole blocks, which the block loops rely on. A
    // file of 200,000 bytes holds 3 blocks and keeps 196,608; one of 40,000 bytes holds none and
    // is left out, as is a file that cannot be opened, since it reads as empty.
    b.resize(std::min(b.size(), kLargest) / kCorpusBlock * kCorpusBlock);
    if (b.empty()) {
      std::fprintf(stderr, "codec_bench: %s holds no whole 64 KiB block; left out\n", item.c_str());
      continue;
    }
    all.push_back({item.substr(0, eq), std::move(b)});
  }
  return all;
}

// Makes the last part of a benchmark's name. Register and PrintSummary both build it here, because
// the summary finds its results by the exact name. 262144 gives "text/256KiB" and 1048576 gives
// "text/1MiB".
std::string Label(bool text, size_t size) {
  return std::string(text ? "text/" : "random/") +
         (size >= 1 << 20 ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB");
}

// Compressed size per codec and buffer, for the ratio column.
std::map<std::string, double>& Ratios() {
  // Keyed by full benchmark name, with compressed size over input size as the value: 0.4 is
  // printed as 40.0%. Only the compressing LZ and zlib bodies write to it.
  static std::map<std::string, double> r;
  return r;
}

// Name of the running benchmark, for the bodies that record a size.
std::string g_running;

// Registers one codec on one buffer under "group/who/label". The body gets the first `size` bytes
// of the text or the random data and runs its own measured loop; naming and throughput are handled
// here for all of them.
void Register(const std::string& group, const std::string& who, bool text, size_t size,
              void (*body)(benchmark::State&, const BYTE*, size_t)) {
  const std::string name = group + "/" + who + "/" + Label(text, size);
  // The lambda captures by copy because it runs long after Register has returned. Only the 16 MiB
  // buffers get the longer minimum time, as few of their passes fit into 0.3 s.
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& st) {
                                 // Set before the body runs, since the compressing bodies file
                                 // their size under this name. The library may call the lambda
                                 // several times while it looks for an iteration count; each call
                                 // then overwrites the same entry.
                                 g_running = name;
                                 body(st, Data(text).data(), size);
                                 // Counts the plain bytes for every codec, so a decoder's rate is
                                 // measured on what it produces, not on the compressed bytes it
                                 // reads.
                                 st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
                               })
      ->MinTime(size > (1 << 20) ? 1.0 : 0.3);
}

// The result is handed to DoNotOptimize because nothing else uses it; without that the compiler
// could drop the whole calculation. CrcZlib does the same with the same starting value.
void CrcOurs(benchmark::State& st, const BYTE* p, size_t n) {
  for (auto _ : st) benchmark::DoNotOptimize(Crc32Update(0, p, n));
}
void CrcZlib(benchmark::State& st, const BYTE* p, size_t n) {
  for (auto _ : st) benchmark::DoNotOptimize(crc32(0, p, static_cast<uInt>(n)));
}

void LzOursCompress(benchmark::State& st, const BYTE* p, size_t n) {
  // Allocated before the loop so that only compression is timed. The output has room beyond n
  // because data that does not compress, such as the random buffers, can come out larger than it
  // went in.
  Bytes work(kLzWorkMemorySize), out(n + kLzWorstCaseOverhead);
  size_t c = 0;
  for (auto _ : st) {
    c = LzCompressBlock(p, out.data(), n, work.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass compresses the same input, so the size left by the last one stands for them all. It
  // is stored after the loop, outside the timing.
  Ratios()[g_running] = static_cast<double>(c) / static_cast<double>(n);
}
void LzOursDecompress(benchmark::State& st, const BYTE* p, size_t n) {
  Bytes work(kLzWorkMemorySize), chunk(n + kLzWorstCaseOverhead), out(n);
  // The chunk is made once, untimed; the loop then decodes that same chunk over and over. A
  // decoded length other than n marks the run as failed, and the summary leaves failed runs out.
  const size_t c = LzCompressBlock(p, chunk.data(), n, work.data());
  for (auto _ : st) {
    if (LzDecompressBlock(chunk.data(), c, out.data(), n, work.data()) != n) st.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
}
void Lz4Compress(benchmark::State& st, const BYTE* p, size_t n) {
  // LZ4 takes its lengths as int, which the largest buffer of 16 MiB fits easily.
  // LZ4_compressBound gives the worst-case output size, so compression cannot fail for want of
  // room.
  std::vector<char> out(LZ4_compressBound(static_cast<int>(n)));
  int c = 0;
  for (auto _ : st) {
    c = LZ4_compress_default(reinterpret_cast<const char*>(p), out.data(), static_cast<int>(n),
                             static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Ratios()[g_running] = static_cast<double>(c) / static_cast<double>(n);
}
void Lz4Decompress(benchmark::State& st, const BYTE* p, size_t n) {
  std::vector<char> chunk(LZ4_compressBound(static_cast<int>(n))), out(n);
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(p), chunk.data(), static_cast<int>(n),
                                     static_cast<int>(chunk.size()));
  for (auto _ : st) {
    // LZ4_decompress_safe returns the decoded length, or a negative number for a malformed chunk,
    // so one comparison covers both a short result and an error.
    if (LZ4_decompress_safe(chunk.data(), out.data(), c, static_cast<int>(n)) != static_cast<int>(n))
      st.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
}
// The LZ codecs over every 64 KiB block of a body of text (n bytes).
void LzOursCompressBlocks(benchmark::State& st, const BYTE* p, size_t n) {
  // One block's worth of output is enough: each block overwrites the one before, and only the
  // lengths are added up.
  Bytes work(kLzWorkMemorySize), out(kCorpusBlock + kLzWorstCaseOverhead);
  size_t c = 0;
  for (auto _ : st) {
    // Starts again on every pass, so that the ratio covers the body once and does not grow with
    // the number of iterations.
    c = 0;
    // Always passes a full kCorpusBlock, so n must be a multiple of it or the last call would read
    // past the end. Corpora guarantees this by its rounding.
    for (size_t at = 0; at < n; at += kCorpusBlock) c += LzCompressBlock(p + at, out.data(), kCorpusBlock, work.data());
    benchmark::DoNotOptimize(out.data());
  }
  Ratios()[g_running] = static_cast<double>(c) / static_cast<double>(n);
}
void LzOursDecompressBlocks(benchmark::State& st, const BYTE* p, size_t n) {
  Bytes work(kLzWorkMemorySize), out(kCorpusBlock);
  std::vector<Bytes> chunks;
  for (size_t at = 0; at < n; at += kCorpusBlock) {
    Bytes c(kCorpusBlock + kLzWorstCaseOverhead);
    // Cut to the compressed length, so that size() later tells the decoder how long each chunk is.
    c.resize(LzCompressBlock(p + at, c.data(), kCorpusBlock, work.data()));
    chunks.push_back(std::move(c));
  }
  // One iteration decodes the entire body, block after block into the same buffer, which matches
  // the byte count set where these benchmarks are registered.
  for (auto _ : st) {
    for (const Bytes& c : chunks)
      if (LzDecompressBlock(c.data(), c.size(), out.data(), out.size(), work.data()) != kCorpusBlock)
        st.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
}
void Lz4CompressBlocks(benchmark::State& st, const BYTE* p, size_t n) {
  // Sized for the worst case of a single block and reused for each, as in LzOursCompressBlocks, so
  // both codecs work under the same conditions.
  std::vector<char> out(LZ4_compressBound(static_cast<int>(kCorpusBlock)));
  size_t c = 0;
  for (auto _ : st) {
    c = 0;
    for (size_t at = 0; at < n; at += kCorpusBlock)
      c += static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(p + at), out.data(),
                                                    static_cast<int>(kCorpusBlock), static_cast<int>(out.size())));
    benchmark::DoNotOptimize(out.data());
  }
  Ratios()[g_running] = static_cast<double>(c) / static_cast<double>(n);
}
void Lz4DecompressBlocks(benchmark::State& st, const BYTE* p, size_t n) {
  std::vector<char> out(kCorpusBlock);
  std::vector<std::vector<char>> chunks;
  for (size_t at = 0; at < n; at += kCorpusBlock) {
    std::vector<char> c(LZ4_compressBound(static_cast<int>(kCorpusBlock)));
    // The inner call still sees the full buffer size as its limit; only afterwards is the vector
    // cut to what was written.
    c.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(p + at), c.data(),
                                                      static_cast<int>(kCorpusBlock), static_cast<int>(c.size()))));
    chunks.push_back(std::move(c));
  }
  for (auto _ : st) {
    for (const auto& c : chunks)
      if (LZ4_decompress_safe(c.data(), out.data(), static_cast<int>(c.size()), static_cast<int>(kCorpusBlock)) !=
          static_cast<int>(kCorpusBlock))
        st.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
}
void ZlibCompress(benchmark::State& st, const BYTE* p, size_t n) {
  Bytes out(compressBound(static_cast<uLong>(n)));
  uLongf c = 0;
  for (auto _ : st) {
    // compress2 reads c as the room available and overwrites it with the size produced. Without
    // this reset the second pass would be offered only the first pass's compressed size as room.
    c = out.size();
    compress2(out.data(), &c, p, static_cast<uLong>(n), 1);
    benchmark::DoNotOptimize(out.data());
  }
  Ratios()[g_running] = static_cast<double>(c) / static_cast<double>(n);
}
void ZlibDecompress(benchmark::State& st, const BYTE* p, size_t n) {
  Bytes chunk(compressBound(static_cast<uLong>(n))), out(n);
  uLongf c = chunk.size();
  compress2(chunk.data(), &c, p, static_cast<uLong>(n), 1);
  for (auto _ : st) {
    // Also both input and output: the capacity going in, the decoded length coming back. The
    // compressed length c is fixed before the loop and only read in it.
    uLongf m = n;
    if (uncompress(out.data(), &m, chunk.data(), c) != Z_OK) st.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
}

// Eight letters, each followed by a zero byte. The literal adds a terminator of its own, which the
// callers take off with sizeof - 1, leaving 16 bytes.
const BYTE kPassword[] = "p\0a\0s\0s\0w\0o\0r\0d\0";

// Shared by the three encrypting variants, which differ only in the path. Key setup is done once,
// ahead of the loop, so the figures show bulk encryption and not key derivation.
void AesEncryptBy(benchmark::State& st, const BYTE* p, size_t n, AesBlockPath path) {
  CAesStream s;
  s.UseBlockPathForTests(path);
  s.SetKey(kPassword, sizeof kPassword - 1, 256);
  s.Init();
  Bytes out(CAesStream::ChunkLengthBound(n));
  for (auto _ : st) {
    // Passed in afresh as the full size of the buffer on every pass, because EncryptChunk takes it
    // as a variable it can change.
    size_t m = out.size();
    if (!s.EncryptChunk(p, n, true, out.data(), m)) st.SkipWithError("encrypt");
    benchmark::DoNotOptimize(out.data());
  }
}
void AesDecryptBy(benchmark::State& st, const BYTE* p, size_t n, AesBlockPath path) {
  CAesStream s;
  s.UseBlockPathForTests(path);
  s.SetKey(kPassword, sizeof kPassword - 1, 256);
  s.Init();
  Bytes chunk(CAesStream::ChunkLengthBound(n)), out(n);
  // Goes in as the room in the chunk buffer, and is then what the loop passes to DecryptChunk as
  // the chunk's length.
  size_t c = chunk.size();
  s.EncryptChunk(p, n, true, chunk.data(), c);
  for (auto _ : st) {
    size_t m = out.size();
    if (!s.DecryptChunk(chunk.data(), c, true, out.data(), m)) st.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out.data());
  }
}
// Register takes a plain function pointer, which cannot carry a path along, so each path gets its
// own small function. "ours" is whatever AesBestBlockPath picks on this machine, while "lib" and
// "v256" are fixed.
void AesOursEncrypt(benchmark::State& st, const BYTE* p, size_t n) { AesEncryptBy(st, p, n, AesBestBlockPath()); }
void AesOursDecrypt(benchmark::State& st, const BYTE* p, size_t n) { AesDecryptBy(st, p, n, AesBestBlockPath()); }
void AesLibEncrypt(benchmark::State& st, const BYTE* p, size_t n) { AesEncryptBy(st, p, n, AesBlockPath::kLibrary); }
void AesLibDecrypt(benchmark::State& st, const BYTE* p, size_t n) { AesDecryptBy(st, p, n, AesBlockPath::kLibrary); }
void Aes256Encrypt(benchmark::State& st, const BYTE* p, size_t n) { AesEncryptBy(st, p, n, AesBlockPath::kVector256); }
void Aes256Decrypt(benchmark::State& st, const BYTE* p, size_t n) { AesDecryptBy(st, p, n, AesBlockPath::kVector256); }
void AesEcbEncrypt(benchmark::State& st, const BYTE* p, size_t n) {
  // 32 bytes select AES-256. The values do not matter for speed, since the number of rounds
  // depends only on the key's length.
  BYTE key[32] = {1, 2, 3};
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption e(key, sizeof key);
  Bytes out(n);
  for (auto _ : st) {
    // ECB without padding needs whole 16-byte blocks and returns as many bytes as it gets. All of
    // kSizes are multiples of 16, so out needs no extra room.
    e.ProcessData(out.data(), p, n);
    benchmark::DoNotOptimize(out.data());
  }
}
void AesEcbDecrypt(benchmark::State& st, const BYTE* p, size_t n) {
  BYTE key[32] = {1, 2, 3};
  CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption d(key, sizeof key);
  Bytes out(n);
  for (auto _ : st) {
    // Decrypts the input buffer as it stands, with no encryption beforehand: ECB does the same
    // work on any bytes, and the result is not looked at.
    d.ProcessData(out.data(), p, n);
    benchmark::DoNotOptimize(out.data());
  }
}

// Keeps every run's time so the summary can set ours beside the peer's.
class CSummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the fastest run stands for the codec: the others met
    // more interference from the rest of the machine.
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as mean and median; only
      // measured runs count here. A run stopped by SkipWithError has no usable time.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The adjusted time is per iteration, in the benchmark's time unit. None of them sets a
      // unit, so it is the default of nanoseconds.
      const double seconds = r.GetAdjustedRealTime() / 1e9;
      // function_name is the name as registered, without the "/min_time:..." suffix that the full
      // name carries, so PrintSummary can look it up. emplace leaves an existing entry alone,
      // hence the check below: times of 0.004 and then 0.003 end as 0.003.
      auto [it, fresh] = m_seconds.emplace(r.run_name.function_name, seconds);
      if (!fresh && seconds < it->second) it->second = seconds;
    }
    // Passes the runs on, so that the usual console table still appears.
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run or that failed, which PrintSummary takes as a sign
  // to leave the row out.
  double Seconds(const std::string& name) const {
    auto it = m_seconds.find(name);
    return it == m_seconds.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> m_seconds;
};

void PrintSummary(const CSummaryReporter& rep, const std::vector<Corpus>& corpora) {
  struct Pair {
    const char* group;
    const char* ours;
    const char* peer;
  };
  // The strings must match those given to Register in main; a pair whose name matches nothing
  // simply prints no row.
  const Pair pairs[] = {{"crc32", "ours", "zlib"},          {"lz-compress", "ours", "lz4"},
                        {"lz-compress", "ours", "zlib1"},   {"lz-decompress", "ours", "lz4"},
                        {"lz-decompress", "ours", "zlib1"}, {"aes-encrypt", "ours", "ecb"},
                        {"aes-decrypt", "ours", "ecb"},     {"aes-encrypt", "ours", "lib"},
                        {"aes-decrypt", "ours", "lib"},     {"aes-encrypt", "v256", "lib"},
                        {"aes-decrypt", "v256", "lib"}};
  std::printf("\n%-14s %-11s %-14s %12s %12s %10s %10s %10s\n", "codec", "ours/peer", "data", "ours MB/s", "peer MB/s",
              "time ratio", "our size", "peer size");
  for (const Pair& p : pairs)
    for (bool text : {true, false})
      for (size_t size : kSizes) {
        const std::string label = Label(text, size);
        const std::string a = std::string(p.group) + "/" + p.ours + "/" + label;
        const std::string b = std::string(p.group) + "/" + p.peer + "/" + label;
        const double ta = rep.Seconds(a), tb = rep.Seconds(b);
        // Happens when a filter on the command line left out one of the two, or when one failed.
        // It also keeps the divisions below away from zero.
        if (ta == 0 || tb == 0) continue;
        // Megabytes of 10^6 bytes. For 1 MiB that is 1.048576, so 0.001 s against the peer's 0.002
        // s prints 1049 and 524 MB/s with a time ratio of 0.50.
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("%-14s %-11s %-14s %12.0f %12.0f %10.2f", p.group, (std::string(p.ours) + "/" + p.peer).c_str(), label.c_str(), mb / ta, mb / tb,
                    ta / tb);
        // find rather than operator[], which would add empty entries. Only compression records
        // sizes, so the rows for crc32, decompression and AES end after the time ratio.
        const auto ra = Ratios().find(std::string(p.group) + "/" + p.ours + "/" + label);
        const auto rb = Ratios().find(b);
        if (ra != Ratios().end() && rb != Ratios().end())
          std::printf(" %9.1f%% %9.1f%%", 100 * ra->second, 100 * rb->second);
        std::printf("\n");
      }
  // The named bodies are measured with our LZ codec and lz4 only, so there is a single pairing
  // here. Their label has to be spelled as in main.
  for (const char* group : {"lz-compress", "lz-decompress"})
    for (const Corpus& c : corpora) {
      const std::string label = c.name + "/64KiB-blocks";
      const std::string a = std::string(group) + "/ours/" + label;
      const std::string b = std::string(group) + "/lz4/" + label;
      const double ta = rep.Seconds(a), tb = rep.Seconds(b);
      if (ta == 0 || tb == 0) continue;
      // One iteration handles the whole body, so its full length is the amount of work behind ta
      // and tb.
      const double mb = static_cast<double>(c.data.size()) / 1e6;
      std::printf("%-14s %-11s %-14s %12.0f %12.0f %10.2f", group, "ours/lz4", label.c_str(), mb / ta, mb / tb, ta / tb);
      const auto ra = Ratios().find(a);
      const auto rb = Ratios().find(b);
      if (ra != Ratios().end() && rb != Ratios().end()) std::printf(" %9.1f%% %9.1f%%", 100 * ra->second, 100 * rb->second);
      std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration only; nothing is measured until RunSpecifiedBenchmarks.
  for (bool text : {true, false})
    for (size_t size : kSizes) {
      Register("crc32", "ours", text, size, CrcOurs);
      Register("crc32", "zlib", text, size, CrcZlib);
      Register("lz-compress", "ours", text, size, LzOursCompress);
      Register("lz-compress", "lz4", text, size, Lz4Compress);
      Register("lz-compress", "zlib1", text, size, ZlibCompress);
      Register("lz-decompress", "ours", text, size, LzOursDecompress);
      Register("lz-decompress", "lz4", text, size, Lz4Decompress);
      Register("lz-decompress", "zlib1", text, size, ZlibDecompress);
      Register("aes-encrypt", "ours", text, size, AesOursEncrypt);
      Register("aes-encrypt", "ecb", text, size, AesEcbEncrypt);
      Register("aes-encrypt", "lib", text, size, AesLibEncrypt);
      Register("aes-encrypt", "v256", text, size, Aes256Encrypt);
      Register("aes-decrypt", "ours", text, size, AesOursDecrypt);
      Register("aes-decrypt", "ecb", text, size, AesEcbDecrypt);
      Register("aes-decrypt", "lib", text, size, AesLibDecrypt);
      Register("aes-decrypt", "v256", text, size, Aes256Decrypt);
    }
  // Has to outlive the run and stay unchanged, because the lambdas registered below keep pointers
  // to its elements.
  const std::vector<Corpus> corpora = Corpora();
  for (const Corpus& c : corpora) {
    const struct {
      const char* group;
      const char* who;
      void (*body)(benchmark::State&, const BYTE*, size_t);
    } runs[] = {{"lz-compress", "ours", LzOursCompressBlocks},
                {"lz-compress", "lz4", Lz4CompressBlocks},
                {"lz-decompress", "ours", LzOursDecompressBlocks},
                {"lz-decompress", "lz4", Lz4DecompressBlocks}};
    for (const auto& r : runs) {
      const std::string name = std::string(r.group) + "/" + r.who + "/" + c.name + "/64KiB-blocks";
      // A pointer, so that the lambda does not copy up to 16 MiB of text.
      const Bytes* data = &c.data;
      // Copied out for the lambda, as the runs array is gone by the time the benchmark is
      // executed.
      auto body = r.body;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& st) {
                                     g_running = name;
                                     body(st, data->data(), data->size());
                                     st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data->size()));
                                   })
          ->MinTime(0.5);
    }
  }
  // Takes the library's own flags out of argv. Whatever is left is unknown to it, and the next
  // line then ends the program with 2 before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  CSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Comes after the run, since the reporter's times and the recorded sizes are filled in only
  // while the benchmarks execute.
  PrintSummary(reporter, corpora);
  benchmark::Shutdown();
  return 0;
}
