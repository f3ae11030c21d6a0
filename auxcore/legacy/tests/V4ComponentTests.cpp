// Chunk mode of version-4 sets through component doubles registered in the
// factory table: a zlib codec as the compression component, a stream keyed
// by the SHA-256 of the pass phrase as the encryption component. Checks the
// set-up calls and their order, the decoded data, and the limit that cuts
// the component's output to the file's length.
#include "auxcore/legacy/V4Restore.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/legacy/V4Components.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "auxcore/restore/tests/RestoreTestSets.h"
#include "common/DataFolder.h"
#include "platform/core/Components.h"
#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;
using v4test::Bytes;

// One log shared by all component doubles, so that the order of calls across different objects can
// be checked and not just the order within one.
std::vector<std::string> g_calls;

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reference counting for the doubles. The count starts at 1 for whoever creates the object, so a
// factory hands over a new object without AddRef. The count is a plain integer, so an object must
// stay on one thread.
template <typename Base>
class Counted : public Base {
 public:
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local variable, because the member is gone after delete this.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  // Has to be virtual: Release deletes through this class, and the derived destructor must still
  // run to free, for example, the zlib state.
  virtual ~Counted() = default;

 protected:
  ULONG m_refs = 1;
};

// Returns the output in a malloc buffer, which its receiver has to release with free. Empty output
// gives a null pointer and length 0, so callers must go by the length.
BYTE* Hand(const Bytes& out, DWORD* length) {
  *length = static_cast<DWORD>(out.size());
  if (out.empty()) return nullptr;
  auto* p = static_cast<BYTE*>(std::malloc(out.size()));
  std::memcpy(p, out.data(), out.size());
  return p;
}

class Format : public Counted<IV4CompressionFormat> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    // Both interface ids lead to this same object. The reference is added before the pointer goes
    // out, so its receiver owns one and has to release it.
    if (!Same(iid, IID_V4FormatForProcessor) && !Same(iid, IID_V4FormatForMethod)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IV4Unknown*>(this);
    return S_OK;
  }
  HRESULT SetInteger(LONG v) override {
    g_calls.push_back("format.SetInteger(" + std::to_string(v) + ")");
    return S_OK;
  }
};

// Inflates what it is given; a flush ends the stream.
class Inflater {
 public:
  // Reset can be used here because m_open is already false by its initializer, so no stream is
  // closed that was never opened.
  Inflater() { Reset(); }
  ~Inflater() { inflateEnd(&m_z); }
  void Reset() {
    // The state of the previous stream is freed first, or each reset would leak it.
    if (m_open) inflateEnd(&m_z);
    // zlib wants the allocator fields set before inflateInit; null there selects its own
    // allocator.
    m_z = z_stream{};
    inflateInit(&m_z);
    m_open = true;
  }
  // The state stays between calls, so one stream may come in several pieces. Output is appended to
  // what the caller already has.
  bool Run(const BYTE* in, DWORD n, Bytes* out) {
    m_z.next_in = const_cast<BYTE*>(in);
    m_z.avail_in = n;
    BYTE buf[16384];
    do {
      m_z.next_out = buf;
      m_z.avail_out = sizeof buf;
      const int rc = inflate(&m_z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure here: if the output ended exactly at the end of the buffer, one
      // more round runs and finds nothing to do.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      out->insert(out->end(), buf, buf + (sizeof buf - m_z.avail_out));
    } while (m_z.avail_out == 0);
    return true;
  }

 private:
  z_stream m_z{};
  bool m_open = false;
};

class CompressionProcessor : public Counted<IV4Processor> {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  // Logs the call without keeping the pointer, so no reference is needed.
  HRESULT SetPartner(IV4Unknown*) override {
    g_calls.push_back("compression.SetPartner");
    return S_OK;
  }
  HRESULT Process(const BYTE* input, DWORD length, DWORD end, BYTE** output, DWORD* outputLength) override {
    Bytes out;
    if (!m_inflater.Run(input, length, &out)) return E_FAIL;
    // After the flush the next input is taken as a new stream. This must come after Run, which
    // still needs the old state for the last piece.
    if (end) m_inflater.Reset();
    *output = Hand(out, outputLength);
    return S_OK;
  }
  HRESULT Reset() override {
    m_inflater.Reset();
    return S_OK;
  }

 private:
  Inflater m_inflater;
};

// The method receives the key and the processor uses it, and they are separate objects, so the key
// goes between them through these globals.
std::string g_passPhrase;
LONG g_bits = 0;
bool g_methodCompresses = false;

class Method : public Counted<IV4EncryptionMethod> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (!Same(iid, IID_V4MethodForProcessor)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IV4Unknown*>(this);
    return S_OK;
  }
  HRESULT SetInteger(LONG v) override {
    g_calls.push_back("method.SetInteger(" + std::to_string(v) + ")");
    return S_OK;
  }
  HRESULT SetCompression(IV4Unknown*) override {
    g_calls.push_back("method.SetCompression");
    // Tells the encryption processor to inflate after decrypting. Nothing here sets it back, so
    // tests must clear it between sets.
    g_methodCompresses = true;
    return S_OK;
  }
  HRESULT SetKeyFromPassPhrase(const char16_t* text, LONG bits) override {
    // Turned into narrow text, the form in which Encrypt takes the pass phrase; both sides must
    // build the same seed.
    g_passPhrase = CStringA(CString(text)).GetString();
    g_bits = bits;
    g_calls.push_back("method.SetKey(" + std::to_string(bits) + ")");
    return S_OK;
  }
  HRESULT Prepare() override {
    g_calls.push_back("method.Prepare");
    return S_OK;
  }
};

// The key stream: SHA-256 of pass phrase, bits and block counter.
Bytes KeyStream(const std::string& pass, LONG bits, size_t from, size_t n) {
  Bytes out;
  // Byte i depends on its position alone, so pieces of any size give the same stream as one pass.
  // Position 70 is byte 6 of block 2, whose seed for 256 bits is "older pass/256/2".
  for (size_t i = from; i < from + n; ++i) {
    const size_t block = i / 32;
    std::string seed = pass + "/" + std::to_string(bits) + "/" + std::to_string(block);
    BYTE d[32];
    CryptoPP::SHA256().CalculateDigest(d, reinterpret_cast<const BYTE*>(seed.data()), seed.size());
    out.push_back(d[i % 32]);
  }
  return out;
}

class EncryptionProcessor : public Counted<IV4Processor> {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  HRESULT SetPartner(IV4Unknown*) override {
    g_calls.push_back("encryption.SetPartner");
    return S_OK;
  }
  HRESULT Process(const BYTE* input, DWORD length, DWORD end, BYTE** output, DWORD* outputLength) override {
    Bytes plain(input, input + length);
    // XOR with the same key stream undoes Encrypt. The offset carries on from the piece before, so
    // the key stays in step however the input is cut.
    const Bytes key = KeyStream(g_passPhrase, g_bits, m_offset, length);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= key[i];
    m_offset += length;
    Bytes out;
    // Decrypting comes first, since the data was compressed before it was encrypted. In this case
    // one component does both jobs and no separate compression processor is set up.
    if (g_methodCompresses) {
      if (!m_inflater.Run(plain.data(), static_cast<DWORD>(plain.size()), &out)) return E_FAIL;
    } else {
      out = plain;
    }
    if (end) {
      // Encrypt starts each file at key position 0, so the offset must go back after the last
      // piece, and the inflater must be ready for a new stream.
      m_offset = 0;
      m_inflater.Reset();
    }
    *output = Hand(out, outputLength);
    return S_OK;
  }
  HRESULT Reset() override {
    m_offset = 0;
    return S_OK;
  }

 private:
  size_t m_offset = 0;
  Inflater m_inflater;
};

template <typename T>
ComponentFactory Factory() {
  // The class id is ignored, because each factory is registered for one class. The new object
  // leaves with the single reference it was created with.
  return [](const GUID&, void** object) {
    *object = static_cast<IV4Unknown*>(new T());
    return S_OK;
  };
}

Bytes Deflate(const Bytes& in) {
  // Room for the worst case; compress2 then sets n to the real size and the buffer is cut to it.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress2(out.data(), &n, in.data(), in.size(), 9);
  out.resize(n);
  return out;
}

// The counterpart of EncryptionProcessor: the key stream starts at 0, and bits must be the value
// the restore passes to SetKeyFromPassPhrase.
Bytes Encrypt(const Bytes& in, const std::string& pass, LONG bits) {
  Bytes out = in;
  const Bytes key = KeyStream(pass, bits, 0, in.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i];
  return out;
}

class V4Components : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Points the look-up of sessions and processes at folders inside the test root, so the result
    // does not depend on who is logged in on the real machine.
    Root().WritePlatformIni(
        "[drives]\nC=c\nV=var/lib\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    for (const char* d : {"c/sets", "c/out", "fixture/logind/sessions", "fixture/logind/seats", "fixture/proc"})
      std::filesystem::create_directories(Root().Under(d));
    // Other accounts must be able to pass through these folders, as the user made below has to
    // reach the output folder.
    chmod(Root().Path().c_str(), 0755);
    chmod(Root().Under("c").c_str(), 0755);
    if (keepline::testing::RunningAsRoot()) {
      // The process id keeps test programs that run at the same time from asking for the same
      // account name.
      m_user = "klc" + std::to_string(getpid());
      using keepline::testing::RunProgram;
      ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_user}).exitCode, 0);
      // The session file below needs the numeric id that useradd chose.
      const auto account = platform::LookUpUser(m_user);
      ASSERT_TRUE(account.has_value());
      WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                     "UID=" + std::to_string(account->uid) + "\nUSER=" + m_user +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
      // The output folder is given to the new user, who could not create files in one owned by
      // root.
      RunProgram({"/bin/chown", "-R", m_user + ":" + m_user, Root().OnC("out")});
    }
    g_calls.clear();
    g_methodCompresses = false;
    RegisterComponentFactory(CLSID_V4CompressionFormat, Factory<Format>());
    RegisterComponentFactory(CLSID_V4CompressionProcessor, Factory<CompressionProcessor>());
    RegisterComponentFactory(CLSID_V4EncryptionMethod, Factory<Method>());
    RegisterComponentFactory(CLSID_V4EncryptionProcessor, Factory<EncryptionProcessor>());
  }
  void TearDown() override {
    // The factory table outlives the test, so an empty factory is put in for each of the four
    // classes.
    for (const GUID& g : {CLSID_V4CompressionFormat, CLSID_V4CompressionProcessor, CLSID_V4EncryptionMethod,
                          CLSID_V4EncryptionProcessor})
      RegisterComponentFactory(g, ComponentFactory());
    // Comes before userdel, which needs the rights of the test process itself and not those of a
    // user it may be acting as. The name is empty when no account was made.
    platform::RevertToSelf();
    if (!m_user.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_user});
    MachineRootTest::TearDown();
  }

  std::string m_user;

  int Restore(const v4test::Volume& v, const std::string& name) {
    const Bytes b = v.Build();
    WriteWholeFile(Root().OnC("sets/" + name), std::string(b.begin(), b.end()));
    restore_test::TestRestoreJob job;
    job.setPath = "C:\\sets\\" + name;
    job.target = "C:\\out\\";
    job.nodes = {"E:\\"};
    restore_test::WriteRestoreJobFile(job);
    CBackupSetEngine engine;
    JobCommandWord word{};
    engine.SetCommandWord(&word);
    const int rc = RestoreVersion4Set(engine, job.id, nullptr);
    // Returns to the test's own identity before it reads the results; the result code was saved
    // first.
    platform::RevertToSelf();
    return rc;
  }
};

// Repeats a phrase of 28 characters and cuts it at n, so the text compresses well and a shorter
// text is the beginning of a longer one.
Bytes Text(size_t n) {
  Bytes b;
  while (b.size() < n) {
    const char* w = "chunk mode of an older set; ";
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// The total is the decoded length and usually differs from the stored size. For a spanned file it
// is the length of the whole file, not of the part in this volume.
v4test::File ChunkFile(const std::string& name, const Bytes& stored, QWORD total) {
  v4test::File f;
  f.name = name;
  f.stored = stored;
  f.fileSize = total;
  f.dataOffset = total;
  return f;
}

TEST_F(V4Components, CompressedChunksDecodeAndTheLimitCutsTheOutput) {
  const Bytes data = Text(50000);
  Bytes longer = Text(1016);
  v4test::Volume v;
  v.chunkMode = 1;
  v.compression = 3;
  v.files = {ChunkFile("E:\\Z\\text.txt", Deflate(data), data.size()),
             ChunkFile("E:\\Z\\cut.txt", Deflate(longer), 1000)};
  ASSERT_EQ(0, Restore(v, "z.qbf"));
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/Z/text.txt")), std::string(data.begin(), data.end()));
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/Z/cut.txt")), std::string(longer.begin(), longer.begin() + 1000));
  // Two files were restored, yet each set-up call appears once: the components are set up for the
  // set and not for each file.
  const std::vector<std::string> want = {"format.SetInteger(1)", "compression.SetPartner"};
  EXPECT_EQ(g_calls, want);
}

TEST_F(V4Components, EncryptedSetsAreKeyedFromTheStoredPassPhraseInTheSetUpOrder) {
  const Bytes data = Text(30000);
  for (WORD compression : {WORD(3), WORD(1)}) {
    SCOPED_TRACE(compression);
    g_calls.clear();
    // Without this the second pass would try to inflate data that was never compressed, because
    // the first pass left the flag set.
    g_methodCompresses = false;
    v4test::Volume v;
    v.chunkMode = 1;
    v.compression = compression;
    v.encrypted = 1;
    v.keyCode = 2;
    v.hasPassword = true;
    v.password = "older pass";
    // Compressed first and encrypted after, the reverse of what the processor does. The pass with
    // value 1 encrypts the plain data.
    const Bytes plain = compression == 3 ? Deflate(data) : data;
    v.files = {ChunkFile("E:\\K\\k.bin", Encrypt(plain, "older pass", 256), data.size())};
    ASSERT_EQ(0, Restore(v, "k" + std::to_string(compression) + ".qbf"));
    EXPECT_EQ(ReadWholeFile(Root().OnC("out/K/k.bin")), std::string(data.begin(), data.end()));
    std::vector<std::string> want;
    // With compression the format is set up first and given to the method before the key. The
    // compression processor does not appear, as the encryption component inflates too.
    if (compression == 3) want = {"format.SetInteger(1)", "method.SetCompression"};
    // The key code 2 of the volume reaches the method as 256 bits.
    for (const char* c : {"method.SetKey(256)", "method.SetInteger(1)", "method.Prepare", "encryption.SetPartner"})
      want.push_back(c);
    EXPECT_EQ(g_calls, want);
    EXPECT_EQ(g_passPhrase, "older pass");
    // Otherwise the file of the first pass could satisfy the check of the second even if nothing
    // was restored.
    std::filesystem::remove_all(Root().OnC("out/K"));
  }
}

// A file whose chunks go on in the next volume: each volume's part is a
// stream of its own, flushed through the component when the part ends.
TEST_F(V4Components, ChunkedFileSpanningTwoVolumesIsWholeAndNoLonger) {
  const Bytes data = Text(40000);
  // Parts of 25000 and 15000 bytes. Each is deflated on its own, so without a flush between them
  // the inflater would stay at the end of the first stream and give nothing for the second.
  const Bytes p1(data.begin(), data.begin() + 25000), p2(data.begin() + 25000, data.end());
  const std::vector<std::string> names = {"C:\\sets\\cs1.qbf", "C:\\sets\\cs2.qbf"};
  auto volume = [&](WORD number, const Bytes& piece) {
    v4test::Volume v;
    v.chunkMode = 1;
    v.compression = 3;
    v.volumeNumber = number;
    v.lastVolume = number == 2 ? 1 : 0;
    v.hasList = true;
    // Both volumes list both names, while the flag for the last volume is set in the second alone.
    v.volumeNames = names;
    v4test::File f = ChunkFile("E:\\S\\span.txt", Deflate(piece), data.size());
    f.volume = static_cast<BYTE>(number);
    f.spanCount = static_cast<BYTE>(number);
    v.files = {f};
    return v;
  };
  const Bytes first = volume(1, p1).Build();
  // Written here because Restore writes just the volume it is given. The job names cs2.qbf, so the
  // first part has to be found through the set's own list.
  WriteWholeFile(Root().OnC("sets/cs1.qbf"), std::string(first.begin(), first.end()));
  ASSERT_EQ(0, Restore(volume(2, p2), "cs2.qbf"));
  EXPECT_EQ(ReadWholeFile(Root().OnC("out/S/span.txt")), std::string(data.begin(), data.end()));
}

}  // namespace
