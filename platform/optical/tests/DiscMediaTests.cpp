// Drives and media: enumeration from the drive table, medium kinds, erase
// and format, tray and the queue of discs, speeds, read faults and damaged
// state files.
#include "platform/optical/Nodetree.h"
#include "platform/optical/tests/OpticalTestRoot.h"

#include <filesystem>
#include <fstream>

using namespace platform;
using namespace optical_test;
namespace fs = std::filesystem;

namespace {

// Runs a simulated optical drive through its failure and success paths and compares what two views
// of it say. Tests act on the drive object from WriterE(), while DriveE() gives a handle on the
// same drive's stored state, used to load discs, set faults and check what a command left behind.
// Both work on one folder, so a change made through the handle must show in the drive object's
// next answer. A test usually loads a new disc, burns a session with BurnOneSession if it needs
// data, issues the command and then reads the disc's state back.
class DiscMediaTest : public OpticalTest {
 protected:
  // A disc with one burned session holding one file.
  void BurnOneSession(CDriveEx* drive) {
    // A failed ASSERT in this helper returns from the helper and not from the calling test, so the
    // caller runs on with a disc that may hold no session. The session builder is local, so it is
    // gone before the caller looks at the disc.
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptOk);
    CString name(u"a.QBF");
    ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
    DWORD written = 0;
    ASSERT_EQ(tree.VP_WriteFile("data", 4, &written), kOptOk);
    // The last argument 1 leaves the disc appendable, which callers rely on when they burn again
    // or expect the appendable state. With 0 there, the disc would be closed to further sessions.
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
};

// The drive calls take a bare function pointer with no context argument, so the callback can hand
// its findings to a test through globals alone.
SRB_ExecSCSICmd g_lastRequest;
// Tests share this count, so each one sets it to 0 just before the command it watches.
int g_requests = 0;
// Copies the whole request, because the tests look at its status and command bytes after the drive
// call has returned.
void RecordRequest(SRB_ExecSCSICmd* srb) {
  g_lastRequest = *srb;
  ++g_requests;
}

// One row of the medium table: what the drive should report for a new, empty disc of the given
// kind.
struct MediumCase {
  MediumKind kind;
  BYTE type;
  // Coarser than the type: the DVD kinds and BD-RE share one class here, so the class alone can't
  // tell them apart.
  BYTE discClass;
  bool rewritable;
  // KB/s of one speed step. The drive lists its speeds in KB/s, so a factor of 48 on a CD-R is
  // expected as 48 * 176 = 8448.
  DWORD kbPerX;
};

// Loads the discs one after another into the same drive object, so an answer kept from the
// previous medium would fail the next row.
TEST_F(DiscMediaTest, MediumKindsAsTheRecordsTellThem) {
  const MediumCase cases[] = {
      {MediumKind::CdR, kMediumCdR, kDiscClassCdR, false, 176},
      {MediumKind::CdRw, kMediumCdRw, kDiscClassCdRw, true, 176},
      {MediumKind::DvdPlusR, kMediumDvdPlusR, kDiscClassDvd, false, 1385},
      {MediumKind::DvdPlusRw, kMediumDvdPlusRw, kDiscClassDvd, true, 1385},
      {MediumKind::DvdMinusR, kMediumDvdMinusR, kDiscClassDvd, false, 1385},
      {MediumKind::DvdMinusRw, kMediumDvdMinusRw, kDiscClassDvd, true, 1385},
      {MediumKind::DvdRam, kMediumDvdRam, kDiscClassDvd, true, 1385},
      {MediumKind::BdRe, kMediumBdRe, kDiscClassDvd, true, 1385},
  };
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(MediumKindName(c.kind));
    // The type code differs from row to row, which gives each disc a name of its own in the shared
    // drive folder.
    std::string name = std::string("m") + std::to_string(c.type);
    LoadNewDisc(name, c.kind, 5000);
    DISC_SESSION_TRACK_INFO info{};
    ASSERT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 1), kOptOk);
    EXPECT_EQ(info.mediumType, c.type);
    EXPECT_EQ(info.discClass, c.discClass);
    // Status byte holds both the disc's state and the erasable bit, hence the mask here and the
    // separate bit test below.
    EXPECT_EQ(info.discStatus & kDiscStatusMask, kDiscStatusEmpty);
    EXPECT_EQ((info.discStatus & kDiscStatusErasable) != 0, c.rewritable);
    EXPECT_EQ(DWORD(info.usedBlocks), 0u);
    BYTE type = 0;
    // The type comes back twice, as the return value and through the pointer; both must agree.
    // Other tests pass null and use the return value alone.
    EXPECT_EQ(drive->GetMediumType(&type), c.type);
    EXPECT_EQ(type, c.type);
    DISC_TOC_INFO toc{};
    ASSERT_EQ(drive->GetDiscTocInfo(&toc), kOptOk);
    EXPECT_EQ(toc.mediumType, c.type);
    // These two add up to the whole capacity, with nothing set aside for a session's own blocks.
    // GetFreeBlockCount does subtract that overhead.
    EXPECT_EQ(DWORD(toc.freeBlocks + toc.usedBlocks), 5000u);

    DWORD speeds[32];
    BYTE listed = 0;
    ASSERT_EQ(drive->GetAllWriteSpeeds(speeds, 32, &listed), kOptOk);
    EXPECT_EQ(listed, c.type);
    auto factors = DefaultWriteSpeeds(c.kind);
    EXPECT_EQ(speeds[0], factors.back() * c.kbPerX);  // fastest first
    // A zero ends the list right after the last speed, so a reader can walk it without a count:
    // with six factors, entry 6 must be 0.
    EXPECT_EQ(speeds[factors.size()], 0u);
  }
}

TEST_F(DiscMediaTest, RandomAccessMediaAnswerFreeBlocksAndErase) {
  // The engine takes the free blocks of these media from the drive's own answer.
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  for (MediumKind kind : {MediumKind::DvdRam, MediumKind::BdRe}) {
    SCOPED_TRACE(MediumKindName(kind));
    // The name must lead back to the same kind, since disc state files give the medium by name.
    EXPECT_EQ(ParseMediumKind(MediumKindName(kind)), kind);
    std::string name = std::string("r") + std::to_string(MediumTypeCode(kind));
    LoadNewDisc(name, kind, 6000);
    DWORD blank = 0;
    ASSERT_EQ(drive->GetFreeBlockCount(&blank), kOptOk);
    // The answer is below the capacity because a session needs blocks of its own. The bounds leave
    // the exact overhead open; the 65 blocks of a blank CD-R, for example, would give 5935.
    EXPECT_GT(blank, 5800u);
    EXPECT_LT(blank, 6000u);
    BurnOneSession(drive);
    DWORD after = 0;
    ASSERT_EQ(drive->GetFreeBlockCount(&after), kOptOk);
    EXPECT_LT(after, blank);
    ULONGLONG bytes = 0;
    ASSERT_EQ(drive->GetFreeSpaceForKPL(bytes), kOptOk);
    // Widened before the multiplication: a 32-bit product would overflow from 2,097,152 blocks (4
    // GB) on.
    EXPECT_EQ(bytes, ULONGLONG(after) * 2048);
    DISC_SESSION_TRACK_INFO info{};
    ASSERT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 1), kOptOk);
    EXPECT_EQ(DWORD(info.freeBlocks), after);
    EXPECT_EQ(info.discStatus & kDiscStatusMask, kDiscStatusAppendable);
    ASSERT_EQ(drive->Blank(1, 0, 0, 0, nullptr), kOptOk);
    ASSERT_EQ(drive->GetFreeBlockCount(&after), kOptOk);
    // Erasing must give back exactly the blank figure, not just more space than after the burn.
    EXPECT_EQ(after, blank);
    EXPECT_EQ(Disc(name).state, DiscState::Blank);
  }
}

// Walks the two status bits through their four values: 0 for no format, 1 interrupted, 2 running,
// 3 complete. The format advances by being asked about and not by time, so the number of status
// reads in the test matters.
TEST_F(DiscMediaTest, BackgroundFormatRunsThenCompletesAndResumes) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveState state;
  ASSERT_EQ(DriveE().ReadState(state), kOptOk);
  // Two status reads find the format running before it counts as complete. The state is read first
  // and written back whole, so that its other settings survive.
  state.formatReads = 2;
  ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  // Each call is a real status read and so moves a running format on; an extra call would shift
  // the values expected after it. It returns a value, which rules out ASSERT inside it.
  auto backgroundStatus = [&] {
    MMC_DISC_INFO info{};
    EXPECT_EQ(drive->ReadDiscInfo(&info), kOptOk);
    return info.flags & 3;
  };
  // A 4-byte header, whose bytes 2 and 3 give the 8 bytes that follow, and then the descriptor.
  // Its first four bytes are the block count, high byte first: 0x1770 = 6000, the capacity of the
  // discs loaded below.
  BYTE format[12] = {0, 0x82, 0, 8, 0, 0, 0x17, 0x70, 0x98, 0, 0, 0};
  // The same list with the lowest bit of the last byte set, which asks to resume an interrupted
  // format.
  BYTE restart[12] = {0, 0x82, 0, 8, 0, 0, 0x17, 0x70, 0x98, 0, 0, 1};
  for (MediumKind kind : {MediumKind::DvdPlusRw, MediumKind::DvdRam}) {
    SCOPED_TRACE(MediumKindName(kind));
    std::string name = std::string("bg") + std::to_string(MediumTypeCode(kind));
    LoadNewDisc(name, kind, 6000);
    EXPECT_EQ(backgroundStatus(), 0);  // never formatted
    BurnOneSession(drive);
    ASSERT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, format, 12, nullptr), kOptOk);
    // The data is gone as soon as the format starts, long before the status says complete.
    EXPECT_EQ(Disc(name).state, DiscState::Blank);
    EXPECT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, format, 12, nullptr), kOptBusy);  // running: not sent again
    EXPECT_EQ(backgroundStatus(), 2);
    EXPECT_EQ(backgroundStatus(), 2);
    // With formatReads at 2, the reads answer 2, 2 and then 3. Once complete, the status stays at
    // 3 however often it is read.
    EXPECT_EQ(backgroundStatus(), 3);
    EXPECT_EQ(backgroundStatus(), 3);
    EXPECT_TRUE(Disc(name).formatted);

    // An interrupted format: the restart bit resumes it and keeps the data,
    // a plain format starts over on an empty disc.
    BurnOneSession(drive);
    // Changes one field of the stored disc and writes it back, so the burned session is still
    // there for the restart to keep.
    DiscInfo disc = Disc(name);
    disc.background = BackgroundFormat::Incomplete;
    ASSERT_EQ(DriveE().WriteDisc(disc), kOptOk);
    // Asking about an interrupted format does not set it going again; it stays at 1 until a format
    // command arrives.
    EXPECT_EQ(backgroundStatus(), 1);
    ASSERT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, restart, 12, nullptr), kOptOk);
    EXPECT_EQ(Disc(name).sessions.size(), 1u);
    EXPECT_EQ(backgroundStatus(), 2);
    // Read again because the restart has changed the stored disc; writing the older copy back
    // would undo that along with setting the field.
    disc = Disc(name);
    disc.background = BackgroundFormat::Incomplete;
    ASSERT_EQ(DriveE().WriteDisc(disc), kOptOk);
    // An interrupted format does not count as running, so this is accepted where the format sent
    // during a running one got kOptBusy.
    ASSERT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, format, 12, nullptr), kOptOk);
    EXPECT_TRUE(Disc(name).sessions.empty());
    // Erasing ends the format status.
    ASSERT_EQ(drive->Blank(1, 0, 0, 0, nullptr), kOptOk);
    // The format begun just above had not been polled to its end, yet the status is 0 and not 2:
    // the erase drops it.
    EXPECT_EQ(backgroundStatus(), 0);
  }
  // A DVD-RW formats at once and reports no background format.
  LoadNewDisc("minus", MediumKind::DvdMinusRw, 6000);
  ASSERT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, format, 12, nullptr), kOptOk);
  // The first read already says 3, although formatReads is still 2 for this drive.
  EXPECT_EQ(backgroundStatus(), 3);
  EXPECT_EQ(Disc("minus").formatted, true);
}

TEST_F(DiscMediaTest, WriteSpeedRoundsDownToTheDiscsSpeeds) {
  LoadNewDisc("disc1", MediumKind::CdR, 5000);  // 4, 8, 16, 24, 32, 48
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  // Pairs of speed asked for and speed in force. 20 falls back to 16, 2 is below the slowest and
  // becomes 4, while 0 and anything above the top, such as 200, mean the fastest.
  const std::pair<BYTE, BYTE> cases[] = {{16, 16}, {20, 16}, {2, 4}, {0, 48}, {200, 48}};
  for (auto [set, expected] : cases) {
    ASSERT_EQ(drive->SetWriteSpeed(set), kOptOk);
    BYTE maximum = 0, current = 0;
    ASSERT_EQ(drive->GetWriteSpeed(&maximum, &current), kOptOk);
    // The maximum belongs to the disc and stays at 48 whatever speed was set.
    EXPECT_EQ(maximum, 48);
    EXPECT_EQ(current, expected) << int(set);
  }
  BYTE low = 0, high = 0;
  // Gives the ends of the disc's speed list, independent of the speed last set.
  ASSERT_EQ(drive->GetCLVRecSpeed(&low, &high), kOptOk);
  EXPECT_EQ(low, 4);
  EXPECT_EQ(high, 48);
}

TEST_F(DiscMediaTest, EraseMakesRewritableDiscsBlankAndFailsOnWriteOnce) {
  const std::pair<MediumKind, bool> cases[] = {
      {MediumKind::CdRw, true},       {MediumKind::DvdPlusRw, true}, {MediumKind::DvdMinusRw, true},
      {MediumKind::CdR, false},       {MediumKind::DvdPlusR, false}, {MediumKind::DvdMinusR, false},
  };
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  int n = 0;
  for (auto [kind, erasable] : cases) {
    SCOPED_TRACE(MediumKindName(kind));
    // The running number keeps the names apart, e0 to e5.
    std::string name = "e" + std::to_string(n++);
    LoadNewDisc(name, kind, 5000);
    BurnOneSession(drive);
    g_requests = 0;
    DWORD rc = drive->Blank(1, 0, 4, 2, RecordRequest);
    // One request per erase, reported after it has finished: the recorded status below is already
    // the final one. The callback runs for a refused erase as well.
    ASSERT_EQ(g_requests, 1);
    DiscInfo disc = Disc(name);
    if (erasable) {
      EXPECT_EQ(rc, kOptOk);
      EXPECT_EQ(g_lastRequest.status, kSrbComplete);
      EXPECT_EQ(disc.state, DiscState::Blank);
      EXPECT_TRUE(disc.sessions.empty());
      // The image is emptied along with the session table, so no old data remains behind a disc
      // marked blank.
      EXPECT_EQ(fs::file_size(DriveE().ImagePath(name)), 0u);
      CNodetree32 tree;
      // An erased disc answers that the file is missing, not that the disc could not be read.
      EXPECT_EQ(tree.GetFileCDInfo(drive, 240, u"a.QBF", nullptr, nullptr, nullptr, nullptr), kOptFileNotFound);
      BurnOneSession(drive);  // and the disc takes data again
    } else {
      EXPECT_EQ(rc, kOptIllegalRequest);
      EXPECT_EQ(g_lastRequest.status, kSrbError);
      // The code worked out from the recorded request must match the one Blank returned, so a
      // callback can tell the reason without the return value.
      EXPECT_EQ(GetErrorCode(&g_lastRequest, nullptr, 4, 0), kOptIllegalRequest);
      EXPECT_EQ(disc.state, DiscState::Appendable);
      // A refused erase must leave the burned session in place.
      EXPECT_EQ(disc.sessions.size(), 1u);
    }
  }
}

TEST_F(DiscMediaTest, FormatAndFullEraseOfRewritableMedia) {
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  LoadNewDisc("rw", MediumKind::DvdPlusRw, 5000);
  BurnOneSession(drive);
  g_requests = 0;
  // The bytes not listed are zero, so this list carries a block count of 0 and still formats the
  // disc.
  BYTE list[12] = {0, 0x82, 0, 8};
  ASSERT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, list, 12, RecordRequest), kOptOk);
  // The callback sees two requests for one format. The last is the format itself: 4 is the SCSI
  // FORMAT UNIT opcode.
  EXPECT_EQ(g_requests, 2);
  EXPECT_EQ(g_lastRequest.cdb[0], 4);
  EXPECT_EQ(g_lastRequest.status, kSrbComplete);
  MMC_DISC_INFO info{};
  ASSERT_EQ(drive->ReadDiscInfo(&info), kOptOk);
  EXPECT_EQ(info.status & kDiscStatusMask, kDiscStatusEmpty);
  // No formatReads was set here, so the first status read already finds the format complete.
  EXPECT_EQ(info.flags & 3, 3);  // background format complete
  MMC_TRACK_INFO track{};
  ASSERT_EQ(drive->ReadTrackInfo(1, &track), kOptOk);
  EXPECT_EQ(track.trackMode & 0x0F, 4);

  // Full erase by writing empty sectors, then an empty volume by random writes.
  BurnOneSession(drive);
  // Room for 32 blocks of 2048 bytes, while each call below asks for 1024 blocks: the buffer is a
  // piece to repeat, not the whole data.
  std::vector<uint8_t> buffer(65536, 0);
  // Disc, session and track are opened in this order and closed in reverse. Unlike a session
  // written by the session builder, this sequence ends with a blank disc.
  ASSERT_EQ(drive->CreateCD(0, 255, 0, 1, 2048, 0, 1, nullptr, nullptr, reinterpret_cast<void*>(-1), nullptr, 0, 0),
            kOptOk);
  ASSERT_EQ(drive->CreateSession(10, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 1),
            kOptOk);
  ASSERT_EQ(drive->CreateTrack(0, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0), kOptOk);
  for (DWORD done = 0; done < 2048; done += 1024)
    ASSERT_EQ(drive->WriteCDEmptySectors(buffer.data(), 65536, 1024, 2048, 0), kOptOk);
  // After 2048 blocks, 2952 of the 5000 are left, so 4000 more do not fit.
  EXPECT_EQ(drive->WriteCDEmptySectors(buffer.data(), 65536, 4000, 2048, 0), kOptNotEnoughSpace);
  ASSERT_EQ(drive->CloseTrack(), kOptOk);
  ASSERT_EQ(drive->CloseSession(), kOptOk);
  ASSERT_EQ(drive->CloseCD(), kOptOk);
  EXPECT_EQ(Disc("rw").state, DiscState::Blank);
  // A byte other than zero, so that reading back the zeros of the erase, or an untouched buffer,
  // can't pass for the written volume.
  std::vector<uint8_t> volume(32 * 2048, 0x5A);
  ASSERT_EQ(drive->RandomOpen(255, reinterpret_cast<void*>(-1)), kOptOk);
  ASSERT_EQ(drive->RandomWrite(0, volume.data(), 32, 2048, 0, nullptr), kOptOk);
  ASSERT_EQ(drive->RandomClose(), kOptOk);
  std::vector<uint8_t> back(32 * 2048);
  ASSERT_EQ(drive->Read(0, back.data(), 32, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_EQ(back, volume);
  BurnOneSession(drive);  // a blank disc again, whatever its first blocks hold

  // Write-once media take neither.
  LoadNewDisc("once", MediumKind::CdR, 5000);
  g_requests = 0;
  EXPECT_EQ(drive->FormatUnit(nullptr, 1, 0, 1, 0, list, 12, RecordRequest), kOptIllegalRequest);
  EXPECT_EQ(g_lastRequest.status, kSrbError);
  // The method is refused at the first step, before a session or track is opened. The format above
  // failed in the drive instead, which is why its error differs.
  EXPECT_EQ(drive->CreateCD(0, 255, 0, 1, 100, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0), kOptWrongWritingMethod);
  EXPECT_EQ(drive->RandomOpen(255, nullptr), kOptWrongWritingMethod);
}

TEST_F(DiscMediaTest, TrayAndTheQueueOfDiscsAnswerNextDisc) {
  // A second handle on the drive's folder, used to change discs while the drive object stays open.
  // Creating a disc does not load it; inserting or queueing is a separate step.
  SimulatedDrive sim = DriveE();
  ASSERT_EQ(sim.CreateDisc("first", MediumKind::CdR, 5000), kOptOk);
  ASSERT_EQ(sim.CreateDisc("second", MediumKind::CdRw, 5000), kOptOk);
  ASSERT_EQ(sim.CreateDisc("third", MediumKind::DvdPlusR, 5000), kOptOk);
  ASSERT_EQ(sim.InsertDisc("first"), kOptOk);
  ASSERT_EQ(sim.QueueDisc("second"), kOptOk);
  ASSERT_EQ(sim.QueueDisc("third"), kOptOk);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumCdR);

  // Eject: no disc until the tray is closed again (the same disc) or the next one goes in.
  ASSERT_EQ(drive->OpenTray(1), kOptOk);
  DISC_SESSION_TRACK_INFO info{};
  EXPECT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 0), kOptNoDisc);
  EXPECT_EQ(drive->TestUnitReady(0), kOptNoDisc);
  // The type query has no error code to give, so an open tray reads as no medium, where the other
  // calls answer kOptNoDisc.
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumNone);
  ASSERT_EQ(drive->OpenTray(0), kOptOk);
  // Closing the tray brings back the first disc and takes nothing from the queue.
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumCdR);

  ASSERT_EQ(drive->OpenTray(1), kOptOk);
  ASSERT_EQ(SimulatedDrive(sim.folder()).InsertNextDisc(), kOptOk);  // as another process would
  // Inserting also closes the tray: the new disc answers without an OpenTray(0).
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumCdRw);
  ASSERT_EQ(sim.InsertNextDisc(), kOptOk);
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumDvdPlusR);
  // With the queue used up the call fails and leaves the third disc loaded, so running out of
  // discs does not empty the drive.
  EXPECT_EQ(sim.InsertNextDisc(), kOptNoDisc);
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumDvdPlusR);

  // The drive letter is taken in either case. A letter other than the drive's own, such as F
  // below, is refused as a parameter.
  ASSERT_EQ(drive->BlockCommand('e', true), kOptOk);
  DriveState state;
  ASSERT_EQ(sim.ReadState(state), kOptOk);
  EXPECT_TRUE(state.locked);
  EXPECT_TRUE(state.queue.empty());
  EXPECT_EQ(state.loaded, "third");
  ASSERT_EQ(drive->BlockCommand('E', false), kOptOk);
  EXPECT_EQ(drive->BlockCommand('F', false), kOptInvalidParameter);
}

TEST_F(DiscMediaTest, DriveTableGivesReadersAndWriters) {
  // Five entries, of which two are optical drives: D and H have no optical folder and 7 is not a
  // letter. The g entry has a small letter, a colon and a full path, while E's path is relative.
  // The stream is a temporary, so the text is on disk when the statement ends.
  std::ofstream(m_root + "/etc/keepline/platform.ini") << "[drives]\n"
                                                          "D=srv/d\n"
                                                          "g:=;optical=" + m_root + "/opt/g\n"
                                                          "E=;optical=var/lib/optical/e\n"
                                                          "H=;image=x.img\n"
                                                          "7=;optical=x\n";
  SimulatedDrive reader(m_root + "/opt/g");
  DriveState readOnly;
  readOnly.writer = false;
  ASSERT_EQ(reader.Create(readOnly), kOptOk);

  auto table = OpticalDriveTable();
  // Sorted by letter, although g stands before E in the text. E's relative path is taken from the
  // test root, not from the working directory.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].letter, u'E');
  EXPECT_EQ(table[0].folder, m_root + "/var/lib/optical/e");
  EXPECT_EQ(table[1].letter, u'G');
  // D is in the drive list, but with a plain folder, so it is no optical drive.
  EXPECT_FALSE(FindOpticalDrive(u'D'));

  CDriveEx* e = WriterE();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(CDReader_GetNumDevices(), 2);
  // A writer counts as a reader too, so the two lists have their own indexes: E is entry 0 of both
  // and G is entry 1 of the readers alone.
  ASSERT_EQ(CDWriter_GetNumDevices(), 1);
  EXPECT_EQ(CDWriter_GetDrive(0), e);
  EXPECT_EQ(CDWriter_GetDrive(1), nullptr);
  EXPECT_EQ(CDReader_GetDrive(-1), nullptr);
  CDrive* g = CDReader_GetDrive(1);
  ASSERT_NE(g, nullptr);
  DRIVE_INFO info{};
  ASSERT_EQ(g->GetDriveInfo(&info), kOptOk);
  EXPECT_EQ(info.driveLetter, 'G');
  EXPECT_EQ(DWORD(info.driveClass), 10);
  EXPECT_EQ(g->GetDriveLetter(), 'G');
  ASSERT_EQ(e->GetDriveInfo(&info), kOptOk);
  EXPECT_EQ(DWORD(info.driveClass), 1);
  EXPECT_STREQ(info.name, "KEEPLINE SIMULATED WRITER");
  EXPECT_NE(DWORD(info.writeSpeedMask) & (1u << 24), 0u);  // 48x

  // The calls nest: the objects stay until the last end call.
  CDReader_Init(128, nullptr);
  CDReader_Deinit();
  EXPECT_EQ(CDReader_GetDrive(0), e);
}

TEST_F(DiscMediaTest, ReadFaultsAndReadsPastTheWrittenArea) {
  LoadNewDisc("disc1", MediumKind::CdR, 5000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  BurnOneSession(drive);
  DriveFaults faults;
  // Makes a single block unreadable. The reads below approach it from both sides: 32..39 stops
  // just short, 33..40 touches it with its last block, and 41 lies just past it.
  faults.readBlock = 40;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  std::vector<uint8_t> buf(16 * 2048);
  EXPECT_EQ(drive->Read(32, buf.data(), 8, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_EQ(drive->Read(33, buf.data(), 8, 2048, nullptr, 0xFFFFFFFF), kOptMediumError);
  EXPECT_EQ(drive->Read(40, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptMediumError);
  EXPECT_EQ(drive->Read(41, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  // Block 4000 is within the capacity of 5000, but nothing was written there. The next read starts
  // at the last block and runs over the end; both get the same answer.
  EXPECT_EQ(drive->Read(4000, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptIllegalRequest);
  EXPECT_EQ(drive->Read(4999, buf.data(), 2, 2048, nullptr, 0xFFFFFFFF), kOptIllegalRequest);
  EXPECT_EQ(drive->Read(0, buf.data(), 1, 512, nullptr, 0xFFFFFFFF), kOptInvalidParameter);
  EXPECT_EQ(drive->SetBlockSize(512, 1), kOptIllegalRequest);

  // Setting faults replaces the whole set, so starting from a fresh one also removes the bad
  // block.
  faults = DriveFaults();
  // The count is shared by the commands: the info query and the ready test use up one each, and
  // the third command goes through.
  faults.busy = 2;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  DISC_SESSION_TRACK_INFO info{};
  EXPECT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 1), kOptBusy);
  EXPECT_EQ(drive->TestUnitReady(0), kOptBusy);
  EXPECT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 1), kOptOk);
}

// A drive object keeps what it read of the drive between reads; changes made
// through another handle or by hand show at the very next read.
TEST_F(DiscMediaTest, ReadsSeeChangesMadeBetweenThem) {
  LoadNewDisc("disc1", MediumKind::CdR, 5000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  BurnOneSession(drive);
  std::vector<uint8_t> first(2048), buf(2048);
  // Block 16 lies before the session's start at 32, yet the burn makes it readable. Its bytes
  // serve as the reference for the reads below.
  ASSERT_EQ(drive->Read(16, first.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);

  DriveFaults faults;
  faults.readBlock = 16;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptMediumError);
  faults = DriveFaults();
  // This fault reports success but returns altered data: the block's first byte comes back
  // inverted. The image itself is untouched, so clearing the fault gives the old bytes again.
  faults.changedBlock = 16;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  ASSERT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_EQ(buf[0], first[0] ^ 0xFF);
  ASSERT_EQ(DriveE().SetFaults(DriveFaults()), kOptOk);
  ASSERT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_EQ(buf, first);

  ASSERT_EQ(DriveE().SetTray(true), kOptOk);
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptNoDisc);
  ASSERT_EQ(DriveE().SetTray(false), kOptOk);
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);

  // Another disc: its own (empty) image and capacity.
  ASSERT_EQ(DriveE().CreateDisc("disc2", MediumKind::CdR, 200), kOptOk);
  ASSERT_EQ(DriveE().InsertDisc("disc2"), kOptOk);
  // Block 16 was readable on disc1, but disc2 is blank. Block 300 lies past its 200 blocks, though
  // it would fit on disc1; a capacity kept from disc1 would not show here, since both reads answer
  // alike.
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptIllegalRequest);
  EXPECT_EQ(drive->Read(300, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptIllegalRequest);
  ASSERT_EQ(DriveE().InsertDisc("disc1"), kOptOk);
  ASSERT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_EQ(buf, first);

  // The disc's state file rewritten in place, then removed.
  std::string discFile = DriveE().folder() + "/disc1.disc";
  DiscInfo disc;
  ASSERT_EQ(DriveE().ReadDisc("disc1", disc), kOptOk);
  // Keeps the session table as start+blocks before the file is overwritten, so that the valid file
  // can be put together again below.
  std::string sessions = std::to_string(disc.sessions[0].start) + "+" + std::to_string(disc.sessions[0].blocks);
  std::ofstream(discFile, std::ios::trunc) << "[disc]\nmedium=CD-R\ncapacity=10\nstate=appendable\nsessions=\n";
  // An appendable disc without a session contradicts itself, so the state counts as damaged.
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptDeviceIoError);
  std::ofstream(discFile, std::ios::trunc) << "[disc]\nmedium=CD-R\ncapacity=5000\nstate=appendable\nsessions=" << sessions
                                           << "\n";
  // A repaired file is enough: the drive object recovers without the disc being inserted again.
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  fs::remove(discFile);
  // A missing state file means no disc, while an unreadable one is a device error.
  EXPECT_EQ(drive->Read(16, buf.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptNoDisc);
}

// Session openings answer 416 as often as set, then open; queries are not held up.
TEST_F(DiscMediaTest, SessionBusyFaultHoldsUpSessionOpeningsOnly) {
  LoadNewDisc("disc1", MediumKind::CdR, 5000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveFaults faults;
  faults.sessionBusy = 2;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  DISC_SESSION_TRACK_INFO info{};
  // The query neither fails nor uses up one of the two refusals, or the loop below would come out
  // one short.
  EXPECT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 1), kOptOk);
  // The same builder is used for all three attempts, so a refused opening must leave it fit to try
  // again.
  CNodetree32 tree;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptMediumNotReady);
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                             nullptr),
            kOptOk);
  // The first argument 1 drops the session without burning it.
  tree.CloseSession(1, 0, 0);
  DriveState state;
  ASSERT_EQ(DriveE().ReadState(state), kOptOk);
  // The count is kept in the drive's stored state and goes down by one per refused opening, from 2
  // to 0.
  EXPECT_EQ(state.faults.sessionBusy, 0u);
}

TEST_F(DiscMediaTest, DamagedStateFilesGiveAnErrorNotACrash) {
  LoadNewDisc("disc1", MediumKind::CdR, 5000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  std::string discFile = DriveE().folder() + "/disc1.disc";
  // Each text breaks one rule. In the overlapping pair the first session covers blocks 32..71 and
  // the second starts at 50; 32+9999 would end far beyond the 5000 blocks.
  const char* damaged[] = {
      "[disc]\nmedium=floppy\ncapacity=5000\n",
      "[disc]\nmedium=CD-R\ncapacity=lots\n",
      "[disc]\nmedium=CD-R\ncapacity=5000\nstate=appendable\nsessions=32+40,50+40\n",  // overlapping
      "[disc]\nmedium=CD-R\ncapacity=5000\nstate=appendable\nsessions=32+9999\n",
      "[disc]\nmedium=CD-R\ncapacity=5000\nstate=appendable\n",
      "[disc]\nmedium=CD-R\ncapacity=5000\nspeeds=4,x\n",
  };
  for (const char* text : damaged) {
    // The temporary stream closes at the end of the statement, so the query below reads the
    // complete text.
    std::ofstream(discFile, std::ios::trunc) << text;
    DISC_SESSION_TRACK_INFO info{};
    EXPECT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 0), kOptDeviceIoError) << text;
  }

  // A session table that points at blocks holding no file system.
  std::ofstream(discFile, std::ios::trunc) << "[disc]\nmedium=CD-R\ncapacity=5000\nstate=appendable\nsessions=32+64\n";
  // 200 blocks cover the whole session 32..95. The reads themselves therefore succeed, and it is
  // the content that is refused.
  std::ofstream(DriveE().ImagePath("disc1"), std::ios::trunc) << std::string(200 * 2048, '\x7F');
  CNodetree32 tree;
  // The same damage has two answers: a new session can't continue from this disc, while a lookup
  // reports a read error instead of a missing file.
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptIncompatibleSession);
  EXPECT_EQ(tree.GetFileCDInfo(drive, 240, u"a.QBF", nullptr, nullptr, nullptr, nullptr), kOptDeviceIoError);

  // A disc name with path parts is not followed out of the drive folder. The drive reports no
  // medium and a device error.
  std::ofstream(DriveE().folder() + "/drive.ini", std::ios::trunc) << "[drive]\nloaded=../../etc/passwd\n";
  EXPECT_EQ(drive->GetMediumType(nullptr), kMediumNone);
  EXPECT_EQ(drive->TestUnitReady(0), kOptDeviceIoError);
}

}  // namespace
