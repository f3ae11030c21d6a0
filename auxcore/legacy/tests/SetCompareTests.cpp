// The compare of sets with the disk: sets written from a real folder the way
// the backup writes them (LZ and the engine's AES, spanned volumes) and
// version-4 sets from the test writer; equal files, a flipped byte, a file
// one byte longer, a missing file, cancel, another computer, and the events.
#include "auxcore/legacy/SetCompare.h"

#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/legacy/tests/V4TestSet.h"
#include "auxcore/restore/tests/RestoreTestSets.h"
#include "common/DclCodec.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

// One call of the compare's callback, copied out so a test can look at the whole run afterwards.
// The two counts are the 64-bit values put together by Record.
struct Event {
  DWORD event;
  DWORD detail;
  std::u16string text;
  QWORD totalFiles, doneFiles;
};

// Passed to the callback as its context. Events are appended and not cleared, so a second run
// needs a Recorder of its own. A non-zero answerToProgress asks the compare to stop.
struct Recorder {
  std::vector<Event> events;
  int answerToProgress = 0;
};

// Counts arrive as low and high halves. The high half is widened to QWORD before the shift,
// because shifting a 32-bit value by 32 is undefined; high 1 and low 2 give 4294967298.
int Record(DWORD tfl, DWORD tfh, DWORD, DWORD, DWORD dfl, DWORD dfh, DWORD, DWORD, DWORD event, DWORD detail,
           const char16_t* text, void* context) {
  auto* r = static_cast<Recorder*>(context);
  // A null text becomes an empty string, since a u16string must not be built from a null pointer.
  r->events.push_back({event, detail, text ? text : u"", (QWORD(tfh) << 32) | tfl, (QWORD(dfh) << 32) | dfl});
  // The stored answer goes back for progress events alone; other events get 0, so a cancel test
  // stops the run at a progress call and nowhere else.
  return event == kCompareEventProgress ? r->answerToProgress : 0;
}

// The same seed gives the same bytes in each run, which keeps failures repeatable. Each byte is
// the low eight bits of one generator value.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Puts three files of different shapes under C:\src before each test: a short text, 614405
// pseudo-random bytes and 70000 equal bytes in a subfolder. The tests count on these names and on
// the total of three.
class SetCompare : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(Root().OnC("src/sub"));
    std::filesystem::create_directories(Root().OnC("sets"));
    WriteWholeFile(Root().OnC("src/a.txt"), "hello compare\n");
    WriteWholeFile(Root().OnC("src/big.bin"), Random(600 * 1024 + 5, 1));
    WriteWholeFile(Root().OnC("src/sub/c.txt"), std::string(70000, 'c'));
  }

  // Uses a fresh engine for each run, so no state of one compare reaches the next. The defaults
  // name the folder and computer the sets are expected to hold; an empty diskFolder is passed on
  // as it is.
  int Compare(const CString& set, Recorder& r, const CString& backupFolder = u"C:\\src",
              const CString& computer = u"TESTHOST", const CString& diskFolder = CString()) {
    CBackupSetEngine engine;
    return RunSetCompare(engine, set, 0, backupFolder, diskFolder, computer, Record, &r, nullptr);
  }

  // Keeps the order of the events and drops progress and end. Failures count too, so an empty
  // result means that no file differed and nothing failed.
  static std::vector<Event> Differences(const Recorder& r) {
    std::vector<Event> out;
    for (const Event& e : r.events)
      if (e.event == kCompareEventDiffers || e.event == kCompareEventFailure) out.push_back(e);
    return out;
  }
};

TEST_F(SetCompare, EngineWrittenSetsCompareEqualAndReportEachDifference) {
  struct Codec {
    WORD compression, encryption;
  };
  int n = 0;
  // Four pairs run the same steps: neither, compression alone, both together, and encryption
  // alone.
  for (Codec c : {Codec{0, 0}, Codec{0xC10A, 0}, Codec{0xC10A, 257}, Codec{0, 129}}) {
    SCOPED_TRACE(std::to_string(c.compression) + "/" + std::to_string(c.encryption));
    restore_test::TestSetOptions options;
    options.compression = c.compression;
    options.encryptionKind = c.encryption;
    options.password = u"pass phrase";
    // The counter gives s1.QBF to s4.QBF, so a pass never reads or overwrites the set of an
    // earlier one.
    const CString set = CString(u"C:\\sets\\s") + CString(std::to_string(++n).c_str()) + u".QBF";
    ASSERT_EQ(0, restore_test::WriteTestSet(u"C:\\src", set, options));

    Recorder equal;
    EXPECT_EQ(0, Compare(set, equal));
    EXPECT_TRUE(Differences(equal).empty());
    // Has to stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_FALSE(equal.events.empty());
    EXPECT_EQ(equal.events.back().event, kCompareEventEnd);
    // Ends up as the count of the last progress event. It stays 0 if no progress was reported, and
    // the check after the loop then fails.
    QWORD done = 0;
    for (const Event& e : equal.events)
      if (e.event == kCompareEventProgress) {
        EXPECT_EQ(e.totalFiles, 3u);
        done = e.doneFiles;
      }
    EXPECT_EQ(done, 3u);

    // A flipped byte, a file one byte longer, a file that is gone.
    const std::string big = ReadWholeFile(Root().OnC("src/big.bin"));
    std::string flipped = big;
    // The length stays the same, so this change can be found only by comparing content. Index
    // 300000 is well inside the 614405 bytes.
    flipped[300000] ^= 1;
    WriteWholeFile(Root().OnC("src/big.bin"), flipped);
    // The first 14 bytes still match and the file now has 15, so a compare that stopped at the
    // stored length would miss it.
    WriteWholeFile(Root().OnC("src/a.txt"), "hello compare\n!");
    // A rename takes the file away but keeps its content for the way back. The new name c.away is
    // not in the set, and the expected three differences show that such extra files are not
    // reported.
    std::filesystem::rename(Root().OnC("src/sub/c.txt"), Root().OnC("src/sub/c.away"));
    Recorder differs;
    EXPECT_EQ(3, Compare(set, differs));
    const std::vector<Event> d = Differences(differs);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].text, u"C:\\src\\a.txt");
    EXPECT_EQ(d[1].text, u"C:\\src\\big.bin");
    EXPECT_EQ(d[1].detail, 0u);
    EXPECT_EQ(d[2].text, u"C:\\src\\sub\\c.txt");
    // The missing file carries detail 3, where the flipped byte above has detail 0; this tells the
    // two kinds of difference apart.
    EXPECT_EQ(d[2].detail, 3u);
    // The next pass backs up this same folder, so the three files must be back under their old
    // names first, or its set would hold c.away and the expected list would no longer fit.
    WriteWholeFile(Root().OnC("src/big.bin"), big);
    WriteWholeFile(Root().OnC("src/a.txt"), "hello compare\n");
    std::filesystem::rename(Root().OnC("src/sub/c.away"), Root().OnC("src/sub/c.txt"));
  }
}

TEST_F(SetCompare, SpannedSetsCancelAndOtherComputers) {
  restore_test::TestSetOptions options;
  options.compression = 0xC10A;
  options.piecesPerVolume = 1;
  options.blockSize = 64 * 1024;
  std::vector<CString> names;
  ASSERT_EQ(0, restore_test::WriteTestSet(u"C:\\src", u"C:\\sets\\span.QBF", options, &names));
  // Proves that the set really was split; with a single volume the rest of the test would pass
  // without covering spanning.
  ASSERT_GT(names.size(), 1u);
  Recorder spanned;
  EXPECT_EQ(0, Compare(u"C:\\sets\\span.QBF", spanned));
  EXPECT_TRUE(Differences(spanned).empty());

  Recorder other;
  // The set was written on another computer than the one asked for, so none of its files are
  // taken: the result is 0 and the end event comes alone, without progress.
  EXPECT_EQ(0, Compare(u"C:\\sets\\span.QBF", other, u"C:\\src", u"ELSEWHERE"));
  ASSERT_EQ(other.events.size(), 1u);
  EXPECT_EQ(other.events[0].event, kCompareEventEnd);

  Recorder cancel;
  cancel.answerToProgress = 1;
  Compare(u"C:\\sets\\span.QBF", cancel);
  ASSERT_FALSE(cancel.events.empty());
  EXPECT_EQ(cancel.events.back().event, kCompareEventEnd);
  size_t progress = 0;
  // The comparison adds 1 or 0. A total of 1 shows that no progress call follows the first
  // non-zero answer, while the end event still arrives.
  for (const Event& e : cancel.events) progress += e.event == kCompareEventProgress;
  EXPECT_EQ(progress, 1u);
}

TEST_F(SetCompare, OlderSetsCompareThroughTheirOwnRecords) {
  const std::string a = ReadWholeFile(Root().OnC("src/a.txt"));
  const std::string big = ReadWholeFile(Root().OnC("src/big.bin"));
  v4test::Volume v;
  // With this value the stored bytes are the plain file bytes, so they can be copied straight from
  // disk. C:\src\sub\c.txt is left out of the set on purpose of the check: a file the set does not
  // know is no difference.
  v.compression = 1;
  v4test::File fa;
  fa.name = "C:\\src\\a.txt";
  fa.stored.assign(a.begin(), a.end());
  fa.fileSize = a.size();
  v4test::File fb;
  fb.name = "C:\\src\\big.bin";
  fb.stored.assign(big.begin(), big.end());
  fb.fileSize = big.size();
  v.files = {fa, fb};
  const v4test::Bytes bytes = v.Build();
  WriteWholeFile(Root().OnC("sets/old.qbf"), std::string(bytes.begin(), bytes.end()));
  Recorder equal;
  EXPECT_EQ(0, Compare(u"C:\\sets\\old.qbf", equal));
  EXPECT_TRUE(Differences(equal).empty());
  std::string changed = big;
  // Flips one bit and keeps the length, so the content has to be compared.
  changed[12345] ^= 0x40;
  WriteWholeFile(Root().OnC("src/big.bin"), changed);
  Recorder differs;
  Compare(u"C:\\sets\\old.qbf", differs);
  const std::vector<Event> d = Differences(differs);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, u"C:\\src\\big.bin");
  EXPECT_EQ(d[0].detail, 0u);
}

// An imploded set (the old products' DCL compression) with empty files
// stored both ways the old products wrote them, no stored bytes or the
// imploded stream of nothing: every empty file on disk compares equal, as
// the restore writes it; one that is not empty on disk still differs.
TEST_F(SetCompare, EmptyFilesOfAnImplodedOlderSetCompareEqual) {
  // Runs the DCL compressor over a string in memory. Its two callbacks share the Io object through
  // the context pointer, which holds the input, the read position and the collected output.
  auto implode = [](const std::string& data) {
    struct Io {
      const std::string* in;
      size_t pos;
      v4test::Bytes out;
    } io{&data, 0, {}};
    auto read = [](char* b, unsigned* size, void* p) -> unsigned {
      auto* s = static_cast<Io*>(p);
      // Never hands out more than is left. Once all input is read this gives 0, which tells the
      // compressor that the input has ended; for an empty string that is the first call.
      const size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
      std::memcpy(b, s->in->data() + s->pos, n);
      s->pos += n;
      return static_cast<unsigned>(n);
    };
    auto write = [](char* b, unsigned* size, void* p) {
      auto* s = static_cast<Io*>(p);
      s->out.insert(s->out.end(), b, b + *size);
    };
    // The compressor takes both settings by pointer, so they need variables of their own.
    unsigned mode = dcl::kBinary, dict = 4096;
    dcl::implode(read, write, &io, &mode, &dict);
    return io.out;
  };
  const std::string a = ReadWholeFile(Root().OnC("src/a.txt"));
  v4test::Volume v;
  v.compression = 0;
  // Takes the stored bytes and the file length apart from each other, since an empty file here may
  // still have four stored bytes.
  auto file = [](const std::string& name, const v4test::Bytes& stored, QWORD size) {
    v4test::File f;
    f.name = name;
    f.stored = stored;
    f.fileSize = size;
    return f;
  };
  const v4test::Bytes emptyStream = implode("");
  // Makes sure that the stream of nothing is not itself empty; otherwise the two ways of storing
  // an empty file would be the same case.
  ASSERT_EQ(emptyStream.size(), 4u);
  v.files = {file("C:\\src\\a.txt", implode(a), a.size()), file("C:\\src\\none.txt", {}, 0),
             file("C:\\src\\sub\\zero.txt", emptyStream, 0), file("C:\\src\\full.txt", emptyStream, 0)};
  const v4test::Bytes bytes = v.Build();
  WriteWholeFile(Root().OnC("sets/empty.qbf"), std::string(bytes.begin(), bytes.end()));
  WriteWholeFile(Root().OnC("src/none.txt"), "");
  WriteWholeFile(Root().OnC("src/sub/zero.txt"), "");
  // The set records length 0 for this file while the disk has 9 bytes, so it must be the one
  // difference reported.
  WriteWholeFile(Root().OnC("src/full.txt"), "not empty");
  Recorder r;
  Compare(u"C:\\sets\\empty.qbf", r);
  const std::vector<Event> d = Differences(r);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, u"C:\\src\\full.txt");
  // Emptying the file on disk, with the set left untouched, makes the whole set compare equal.
  WriteWholeFile(Root().OnC("src/full.txt"), "");
  Recorder equal;
  EXPECT_EQ(0, Compare(u"C:\\sets\\empty.qbf", equal));
  EXPECT_TRUE(Differences(equal).empty());
}

// A descriptor that is not there is a failure of the run, never a new empty
// descriptor that reads as a set without volumes.
TEST_F(SetCompare, MissingDescriptorFailsAndIsNotCreated) {
  Recorder r;
  EXPECT_EQ(2, Compare(u"C:\\sets\\absent.QBS", r));
  // Guards the two indexed reads below. The end event follows the failure even when the set could
  // not be opened.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].event, kCompareEventFailure);
  EXPECT_EQ(r.events[0].detail, 2u);
  EXPECT_EQ(r.events[1].event, kCompareEventEnd);
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("sets/absent.QBS")));
}

}  // namespace
