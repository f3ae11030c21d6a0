/*
 * Checks the archive's byte format, the refusal of damaged input, the string lists, and file
 * storage under injected faults. Expected bytes are put together by hand from Bytes, U16 and U32,
 * so a writer and reader that share the same mistake still fail. CProbe nests through its child
 * and counts destructions, which shows whether objects from a refused archive were freed; COther
 * supplies a second class, and kTable offers both to the reader.
 */
#include "platform/archive/Archive.h"
#include "platform/archive/ArchiveFile.h"
#include "platform/archive/ObList.h"
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

using keepline::testing::ReadWholeFile;
using keepline::testing::TempMachineRoot;
using keepline::testing::WriteWholeFile;

// A small archivable class: a number and an optional child of its kind.
class CProbe : public CObject {
 public:
  const CRuntimeClass* GetRuntimeClass() const override { return &classCProbe; }
  static const CRuntimeClass classCProbe;
  // A probe owns its child, so deleting a root ends the whole chain and adds one to the count for
  // each probe in it.
  ~CProbe() override {
    ++destroyed;
    delete child;
  }
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << value;
      ar.WriteObject(child);
    } else {
      ar >> value;
      // The cast relies on ReadObject refusing other classes, which the damaged-archive cases
      // check. If the nested read throws, child keeps its null and the destructor has nothing
      // extra to delete.
      child = static_cast<CProbe*>(ar.ReadObject(&classCProbe));
    }
  }
  DWORD value = 0;
  CProbe* child = nullptr;
  // Shared by all tests in the process, so a test that checks it must reset it first.
  static inline int destroyed = 0;
};
// The schema, 2, is the U16(2) that follows the new-class tag in the expected bytes.
const CRuntimeClass CProbe::classCProbe = {"CProbe", 2, &CreateObjectOf<CProbe>, &CObject::classCObject};

class COther : public CObject {
 public:
  const CRuntimeClass* GetRuntimeClass() const override { return &classCOther; }
  static const CRuntimeClass classCOther;
};
const CRuntimeClass COther::classCOther = {"COther", 1, &CreateObjectOf<COther>, &CObject::classCObject};

const CArchiveClassTable kTable{&CProbe::classCProbe, &COther::classCOther};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index before the digits: 0xE9 must give 14 and 9.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes ints because a value such as 0xFF in a list of signed chars would be a narrowing error.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Low byte first: 0x8001 becomes 01 80.
std::string U16(DWORD v) { return Bytes({int(v & 0xFF), int(v >> 8 & 0xFF)}); }
std::string U32(DWORD v) { return U16(v & 0xFFFF) + U16(v >> 16); }

TEST(ArchiveForms, CountsAndStringLengthsTakeTheirThreeForms) {
  CArchive ar;
  // A count below 0xFFFF takes 16 bits. 0xFFFF itself is the escape to the 32-bit form, so that
  // value already needs the long form.
  ar.WriteCount(0xFFFE);
  ar.WriteCount(0xFFFF);
  // Lengths up to 254 take one byte. From 255 an 0xFF byte precedes a 16-bit length, and from
  // 0xFFFE a further 0xFFFF precedes a 32-bit one. The 16-bit form stops at 0xFFFD because 0xFF
  // followed by 0xFFFE marks a UTF-16 string.
  ar.WriteString(std::string(254, 'a'));
  ar.WriteString(std::string(255, 'b'));
  ar.WriteString(std::string(0xFFFD, 'c'));
  ar.WriteString(std::string(0xFFFE, 'd'));
  ar.WriteString(std::u16string(u"\u00e9"));
  const std::string expected = U16(0xFFFE) + U16(0xFFFF) + U32(0xFFFF) +          //
                               Bytes({254}) + std::string(254, 'a') +            //
                               Bytes({0xFF}) + U16(255) + std::string(255, 'b') +  //
                               Bytes({0xFF}) + U16(0xFFFD) + std::string(0xFFFD, 'c') +
                               Bytes({0xFF}) + U16(0xFFFF) + U32(0xFFFE) + std::string(0xFFFE, 'd') +
                               Bytes({0xFF, 0xFE, 0xFF, 1, 0xE9, 0});
  ASSERT_EQ(ar.Bytes().size(), expected.size());
  // Compared as a bool so that a mismatch does not print two strings of about 131,000 bytes.
  EXPECT_TRUE(ar.Bytes() == expected);

  // No class table is needed, as no object is read.
  CArchive in(ar.Bytes(), nullptr);
  EXPECT_EQ(in.ReadCount(0), 0xFFFEu);
  EXPECT_EQ(in.ReadCount(0), 0xFFFFu);
  EXPECT_EQ(in.ReadStringA(), std::string(254, 'a'));
  EXPECT_EQ(in.ReadStringW(), std::u16string(255, u'b'));
  EXPECT_EQ(in.ReadStringA().size(), 0xFFFDu);
  EXPECT_EQ(in.ReadStringA().size(), 0xFFFEu);
  EXPECT_EQ(in.ReadStringA(), "\xE9") << "a UTF-16 string read by the 8-bit reader lands in the code page";
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(ArchiveForms, TheUtf16ReaderTakesEightBitStringsFromTheCodePage) {
  CArchive ar;
  ar.WriteString(std::string_view("caf\xE9 \x80"));
  ar.WriteString(std::u16string_view(u"x\u20ACy"));
  CArchive in(ar.Bytes(), nullptr);
  EXPECT_EQ(in.ReadStringW(), u"caf\u00e9 \u20AC");
  EXPECT_EQ(in.ReadStringW(), u"x\u20ACy");
  // Ten bytes: the three-byte UTF-16 marker, the length 3, counted in 16-bit units rather than
  // bytes, and three units of two bytes.
  EXPECT_EQ(Hex(ar.Bytes().substr(ar.Bytes().size() - 10)), "FFFEFF037800AC207900");
}

TEST(ArchiveObjects, ClassesAreIntroducedOnceAndRepeatedObjectsReferBack) {
  CProbe a, b;
  a.value = 7;
  b.value = 8;
  CArchive ar;
  ar.WriteObject(&a);
  ar.WriteObject(&b);
  // Classes and objects share one index sequence, so a is 2 and its second writing is that tag
  // alone, with no data.
  ar.WriteObject(&a);
  ar.WriteObject(nullptr);
  // a: new class (index 1), object 2; b: class tag 0x8001, object 3; a again: tag 2.
  const std::string expected = U16(0xFFFF) + U16(2) + U16(6) + "CProbe" + U32(7) + U16(0) +  //
                               U16(0x8001) + U32(8) + U16(0) + U16(2) + U16(0);
  EXPECT_EQ(Hex(ar.Bytes()), Hex(expected));
}

// An object freed after it was written and a new one made at its address
// (as the node pool and the heap do at once): the new one is an object of
// its own, not a reference back to the old, also when the archive was
// written from another thread than the one that frees, and it loads.
TEST(ArchiveObjects, AnObjectAtAFreedObjectsAddressIsWrittenWhole) {
  // Fixed storage puts both probes at the same address with certainty, where the heap would only
  // make it likely.
  alignas(CProbe) unsigned char storage[sizeof(CProbe)];
  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread);
    CArchive ar;
    auto* first = new (storage) CProbe;
    first->value = 1;
    ar.WriteObject(first);
    if (otherThread) {
      // Joined at once, so the destructor has finished before the storage is used again.
      std::thread([first] { first->~CProbe(); }).join();
    } else {
      first->~CProbe();
    }
    auto* second = new (storage) CProbe;
    second->value = 2;
    ar.WriteObject(second);
    ar.WriteObject(second);  // a live object written again still refers back
    // Ended by hand, since placement new has no matching delete and the next round builds in the
    // same storage.
    second->~CProbe();
    // Class 1, object 2, then object 3 of that class, then a reference to 3.
    const std::string expected =
        U16(0xFFFF) + U16(2) + U16(6) + "CProbe" + U32(1) + U16(0) + U16(0x8001) + U32(2) + U16(0) + U16(3);
    EXPECT_EQ(Hex(ar.Bytes()), Hex(expected));
    CArchive in(ar.Bytes(), &kTable);
    // Two reads for three tags: the third is a reference back, which loading refuses.
    std::unique_ptr<CObject> a(in.ReadObject(&CProbe::classCProbe));
    std::unique_ptr<CObject> b(in.ReadObject(&CProbe::classCProbe));
    EXPECT_EQ(static_cast<CProbe*>(b.get())->value, 2u);
  }
}

TEST(ArchiveObjects, IndicesFromTheBigTagOnUseTheLongForm) {
  // 0x7FFE probes take the indices 1 (their class) to 0x7FFF; the next class
  // gets 0x8000 and its objects 0x8001 and 0x8002.
  CObList list;
  // Owns the objects, since the list holds bare pointers.
  std::vector<std::unique_ptr<CObject>> objects;
  for (int i = 0; i < 0x7FFE; ++i) {
    objects.push_back(std::make_unique<CProbe>());
    list.AddTail(objects.back().get());
  }
  objects.push_back(std::make_unique<COther>());
  list.AddTail(objects.back().get());
  objects.push_back(std::make_unique<COther>());
  list.AddTail(objects.back().get());
  CArchive ar;
  list.Serialize(ar);
  const std::string& bytes = ar.Bytes();
  // COther stores no data, so its first object is just the class introduction. The second needs
  // class index 0x8000, which does not fit beside the 16-bit class flag: 0x7FFF announces a 32-bit
  // tag, with the class flag in its top bit.
  const std::string tail = U16(0xFFFF) + U16(1) + U16(6) + "COther" + U16(0x7FFF) + U32(0x80008000u);
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_EQ(Hex(bytes.substr(bytes.size() - tail.size())), Hex(tail));
  {
    CArchive in(bytes, &kTable);
    CObList back;
    back.Serialize(in);
    // 0x7FFE probes and two of the other class make 0x8000.
    ASSERT_EQ(back.GetCount(), 0x8000);
    EXPECT_TRUE(back.GetTail()->IsKindOf(&COther::classCOther));
    EXPECT_TRUE(back.GetHead()->IsKindOf(&CProbe::classCProbe));
    while (!back.IsEmpty()) delete back.RemoveHead();
  }
  // The same object once more is a back reference in the long form, which
  // loading refuses; what the list had read is freed.
  list.AddTail(objects.back().get());
  CArchive again;
  list.Serialize(again);
  const std::string& more = again.Bytes();
  // Without the top bit the tag names an object: 0x8002 is the last one written.
  EXPECT_EQ(Hex(more.substr(more.size() - 6)), Hex(U16(0x7FFF) + U32(0x8002)));
  CArchive in(more, &kTable);
  CObList back;
  try {
    back.Serialize(in);
    ADD_FAILURE() << "a repeated object was accepted";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.m_cause, CArchiveException::sharedObject);
  }
  // The reference back is element 0x8001, so Serialize had 0x8000 loaded objects to remove and
  // delete.
  EXPECT_TRUE(back.IsEmpty());
}

// Crafted archives, each with the error it must give.
TEST(ArchiveLoading, DamagedArchivesGiveAClearError) {
  // A sound beginning that gives the class index 1 and the object index 2. The cases append a
  // value and then a bad child tag: 2 is the object still being read, 1 is a class used as an
  // object, 0x8002 an object used as a class, and 9 and 0x8005 were not assigned.
  const std::string probe = U16(0xFFFF) + U16(2) + U16(6) + "CProbe";
  struct Case {
    const char* what;
    std::string bytes;
    CArchiveException::Cause cause;
  } cases[] = {
      {"unknown class", U16(0xFFFF) + U16(2) + U16(6) + "CEvilX" + U32(1) + U16(0), CArchiveException::unknownClass},
      {"other schema", U16(0xFFFF) + U16(3) + U16(6) + "CProbe" + U32(1) + U16(0), CArchiveException::badSchema},
      {"wrong class for a child", probe + U32(1) + U16(0xFFFF) + U16(1) + U16(6) + "COther", CArchiveException::badClass},
      {"reference to itself", probe + U32(1) + U16(2), CArchiveException::sharedObject},
      {"undefined index", probe + U32(1) + U16(9), CArchiveException::badIndex},
      {"undefined class index", probe + U32(1) + U16(0x8005), CArchiveException::badIndex},
      {"an object named as a class", probe + U32(1) + U16(0x8002), CArchiveException::badIndex},
      {"a class named as an object", probe + U32(1) + U16(1), CArchiveException::badIndex},
      {"cut inside the class name", U16(0xFFFF) + U16(2) + U16(6) + "CPr", CArchiveException::endOfFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CProbe::destroyed = 0;
    CArchive in(c.bytes, &kTable);
    try {
      // The delete matters if a bad archive loads after all; the failure is then recorded and the
      // other cases still run.
      delete in.ReadObject(&CProbe::classCProbe);
      ADD_FAILURE() << "loaded";
    } catch (const CArchiveException& e) {
      EXPECT_EQ(e.m_cause, c.cause) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST(ArchiveLoading, CountsAndLengthsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
  {
    // Four billion elements of at least 2 bytes cannot fit in the 10 bytes left.
    CArchive in(U16(0xFFFF) + U32(4000000000u) + std::string(10, '\0'), &kTable);
    CObList list;
    EXPECT_THROW(list.Serialize(in), CArchiveException);
  }
  {
    CArchive in(Bytes({0xFF}) + U16(0xFFFF) + U32(0x80000000u) + "abc", nullptr);
    EXPECT_THROW(in.ReadStringA(), CArchiveException);
  }
  {
    // After the UTF-16 marker the length has the same three forms. 0x80000000 units are 2^32
    // bytes, a product that would wrap to 0 in 32 bits.
    CArchive in(Bytes({0xFF, 0xFE, 0xFF, 0xFF}) + U16(0xFFFF) + U32(0x80000000u) + "abc", nullptr);
    EXPECT_THROW(in.ReadStringW(), CArchiveException);
  }
  {
    // Five strings need at least five bytes, but two are left.
    CArchive in(U16(5) + Bytes({1, 'a'}), nullptr);
    CStringListA list;
    EXPECT_THROW(list.Serialize(in), CArchiveException);
  }
}

TEST(ArchiveLoading, NestingBeyondTheBoundIsRefusedAndEverythingReadIsFreed) {
  const std::string probe = U16(0xFFFF) + U16(2) + U16(6) + "CProbe";
  // The deepest nesting allowed and one level more, to pin both sides of the bound.
  for (int depth : {CArchive::kMaxDepth, CArchive::kMaxDepth + 1}) {
    std::string bytes = probe + U32(0);
    // Each round opens another probe as the child of the one before. Depth 3 gives values 0, 1 and
    // 2, and the closing zero tag is the innermost probe's null child.
    for (int i = 1; i < depth; ++i) bytes += U16(0x8001) + U32(static_cast<DWORD>(i));
    bytes += U16(0);
    CProbe::destroyed = 0;
    CArchive in(bytes, &kTable);
    if (depth <= CArchive::kMaxDepth) {
      CObject* root = in.ReadObject(&CProbe::classCProbe);
      ASSERT_NE(root, nullptr);
      delete root;
      EXPECT_EQ(CProbe::destroyed, depth);
    } else {
      try {
        delete in.ReadObject(&CProbe::classCProbe);
        ADD_FAILURE() << "too deep an archive was loaded";
      } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::tooDeep);
      }
      // The probes within the bound were made and freed; the level beyond it adds none to the
      // count, so it is refused before an object exists.
      EXPECT_EQ(CProbe::destroyed, CArchive::kMaxDepth);
    }
  }
}

TEST(ArchiveLoading, ACutArchiveFailsAtEveryOffset) {
  CProbe a;
  a.value = 1;
  a.child = new CProbe;
  a.child->value = 2;
  CArchive ar;
  ar.WriteObject(&a);
  CStringListA strings;
  strings.AddTail("one");
  // 300 characters need the escaped 16-bit length, so some cuts fall inside that form.
  strings.AddTail(CStringA(std::string(300, 'x')));
  strings.Serialize(ar);
  const std::string& bytes = ar.Bytes();
  // Stops short of the full size, which is loaded after the loop to show that the uncut bytes are
  // good.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CArchive in(std::string_view(bytes).substr(0, cut), &kTable);
    // Declared outside the try so that it can be freed when the object loads and the strings after
    // it fail. It stays null if the object itself fails.
    CObject* object = nullptr;
    CStringListA back;
    try {
      object = in.ReadObject(&CProbe::classCProbe);
      back.Serialize(in);
      ADD_FAILURE() << "a cut archive loaded";
    } catch (const CArchiveException& e) {
      // A cut shows either as missing bytes or as a count too large for the bytes left.
      EXPECT_TRUE(e.m_cause == CArchiveException::endOfFile || e.m_cause == CArchiveException::tooLarge) << e.what();
    }
    delete object;
  }
  CArchive in(bytes, &kTable);
  std::unique_ptr<CObject> object(in.ReadObject(&CProbe::classCProbe));
  CStringListA back;
  back.Serialize(in);
  ASSERT_EQ(back.GetCount(), 2);
  EXPECT_EQ(back.GetHead(), "one");
  EXPECT_EQ(static_cast<CProbe*>(object.get())->child->value, 2u);
}

TEST(StringLists, BothCharacterTypesRoundTripAndReadEachOther) {
  CStringList wide;
  wide.AddTail(CString(u"\u00e9t\u00e9"));
  wide.AddTail(CString(u""));
  CArchive ar;
  wide.Serialize(ar);
  {
    CArchive in(ar.Bytes(), nullptr);
    CStringList back;
    back.Serialize(in);
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.GetHead(), CString(u"\u00e9t\u00e9"));
  }
  // The same bytes, written from UTF-16, now go to the 8-bit list, which converts each string to
  // the code page.
  CArchive in(ar.Bytes(), nullptr);
  CStringListA ansi;
  ansi.Serialize(in);
  ASSERT_EQ(ansi.GetCount(), 2);
  EXPECT_EQ(ansi.GetHead(), CStringA("\xE9t\xE9"));
  POSITION pos = ansi.GetHeadPosition();
  // Steps over the first string, so the next call returns the empty one and leaves pos null at the
  // end.
  ansi.GetNext(pos);
  EXPECT_TRUE(ansi.GetNext(pos).IsEmpty());
  EXPECT_EQ(pos, nullptr);
}

class ArchiveFileTest : public ::testing::Test {
 protected:
  TempMachineRoot m_root;
  std::string Path(const char* name) { return m_root.OnC(name); }
  static CArchive& Filled(CArchive& ar) {
    // Stored as 100,007 bytes with its length prefix: more than the loader's 65,536-byte buffer,
    // so one read cannot fetch it, and well past the 5000-byte fault limits below.
    ar.WriteString(std::string(100000, 'q'));
    return ar;
  }
};

TEST_F(ArchiveFileTest, StoreAndLoadGoThroughTheFileLayer) {
  std::filesystem::create_directories(Path(""));
  CArchive ar;
  Filled(ar);
  std::string reason;
  ASSERT_EQ(platform::StoreArchiveFileW(u"C:\\set.arc", ar, &reason), ERROR_SUCCESS) << reason;
  EXPECT_EQ(ReadWholeFile(Path("set.arc")), ar.Bytes());
  std::string bytes;
  ASSERT_EQ(platform::LoadArchiveFileW(u"C:\\set.arc", &bytes, &reason), ERROR_SUCCESS) << reason;
  EXPECT_EQ(bytes, ar.Bytes());
  EXPECT_NE(platform::LoadArchiveFileW(u"C:\\none.arc", &bytes, &reason), ERROR_SUCCESS);
  // The reason must name the file that could not be opened.
  EXPECT_NE(reason.find("none.arc"), std::string::npos) << reason;
}

TEST_F(ArchiveFileTest, AFailedWriteLeavesTheOldArchiveAndNoHalfFile) {
  std::filesystem::create_directories(Path(""));
  WriteWholeFile(Path("set.arc"), "old");
  CArchive ar;
  Filled(ar);
  for (unsigned op : {platform::FaultOp::Write, platform::FaultOp::Sync, platform::FaultOp::Rename,
                      platform::FaultOp::Close}) {
    SCOPED_TRACE(op);
    // Made anew each round so that one fault does not carry into the next. The scope is declared
    // second and therefore ends first, while the faults it refers to still exist.
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    // Running full after 5000 bytes fails partway through the data, with part of the temporary
    // file already written.
    if (op == platform::FaultOp::Write) faults.DiskFullAfter(5000, Path("").c_str());
    else faults.Fail(op, Path("").c_str(), EIO);
    std::string reason;
    EXPECT_NE(platform::StoreArchiveFile(Path("set.arc"), ar, &reason), ERROR_SUCCESS);
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_EQ(ReadWholeFile(Path("set.arc")), "old");
  int entries = 0;
  // Names that begin with a dot are listed too, so a leftover temporary file would be counted
  // beside set.arc.
  for (const auto& e : std::filesystem::directory_iterator(Path(""))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST_F(ArchiveFileTest, ShortReadsStillLoadTheWholeArchiveAndACutFileFailsToParse) {
  std::filesystem::create_directories(Path(""));
  CArchive ar;
  Filled(ar);
  ASSERT_EQ(platform::StoreArchiveFile(Path("set.arc"), ar), ERROR_SUCCESS);
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // Reads of at most 7 bytes make the loader go round until a read returns nothing.
  faults.ShortReads(Path("").c_str(), 7);
  std::string bytes;
  ASSERT_EQ(platform::LoadArchiveFile(Path("set.arc"), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, ar.Bytes());
  faults.Clear();
  faults.EndReadsAt(Path("").c_str(), 5000);
  // The early end looks like an ordinary end of file, so the load succeeds with 5000 bytes. The
  // parser notices, as the string's length asks for 100,000.
  ASSERT_EQ(platform::LoadArchiveFile(Path("set.arc"), &bytes), ERROR_SUCCESS);
  CArchive in(bytes, nullptr);
  EXPECT_THROW(in.ReadStringA(), CArchiveException);
  faults.Clear();
  faults.Fail(platform::FaultOp::Read, Path("").c_str(), EIO);
  std::string reason;
  EXPECT_NE(platform::LoadArchiveFile(Path("set.arc"), &bytes, &reason), ERROR_SUCCESS);
  // The string still held the 5000 bytes of the previous load, so this shows that a failed load
  // clears it.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
