// The volume image backup of one volume onto the discs of the job's optical
// drive: the runner (drive, medium and write mode, the pass, the map file
// kept beside the job's reports for the next image of the chain) and the
// disc writer thread. The producer is the folder job's, so the segments
// are the same container files; they are written as files of the disc
// session instead of files of a folder.
//
// A segment's file gets only the segment's own bytes: the writer's chunks
// past the segment's end are never handed to the disc. At a cut the writer
// closes the file under its numbered name; a disc with less than 1 GiB left
// is burnt and the user is asked for the next one.
#include "common/JobLog.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageReport.h"
#include "imgcore/VolumeImageBackup.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/DiscBurn.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

using imgcore::DiscJobState;
using imgcore::SendPercent;
using imgcore::VolumeImagePass;

namespace {

constexpr DWORD kChunkBytes = kImageBlockBytes;
// A disc with this much left after a cut takes the next segment too.
constexpr ULONGLONG kSameDiscFree = 1073741824;
constexpr DWORD kMbOk = 0x0;

CString Caption() { return LoadImgcoreString(kImgIdsCaption); }

void ReportBoth(CFerrow32Doc& doc, const CString& line) {
  for (platform::FileHandle* report : {&doc.m_progressReport, &doc.m_summaryReport}) imgcore::SendStatusLine(report, line);
}

// The disc's answer as the user reads it, with the library's code.
void ShowDiscFault(CFerrow32Doc& doc, DWORD code) {
  CString line;
  line.Format(u"Burn CD failed(%u)", code);
  doc.JobLog().WriteLine(line, code);
  CString text;
  text.Format(u"%s (%u)", LoadImgcoreString(1133).GetString(), code);
  imgcore::PromptMessage(text, kMbOk | imgcore::kMbIconHand | imgcore::kMbTopmost, Caption());
}

// 'f' erases, 'g' asks whether to: 0 when the disc may be written now, else
// the code that ends the job (1121 for a cancel, the erase's answer; an
// unanswered erase asks for a blank disc).
DWORD ApplyWriteMode(CFerrow32Doc& doc, DiscJobState& d, BYTE& mode) {
  if (mode == 'g') {
    const int choice = imgcore::PromptOverwriteChoice();
    if (choice == 2) return 1121;
    if (choice != 102) {
      mode = 'e';
      return 0;
    }
    mode = 'f';
  }
  if (mode == 'f') {
    const int erased = imgcore::PromptEraseDisc(d.letter);
    if (erased == -1) {
      doc.JobLog().WriteLine(imgcore::kEraseUnansweredLine, ERROR_SUCCESS);
      return kImgIdsInsertBlankDisc;
    }
    if (erased != 0) return static_cast<DWORD>(erased);
  }
  return 0;
}

// Whether the disc in the drive holds nothing, as the prompt program tells.
// Unanswered (nobody at the console, or no prompt program could run), the
// engine reads the disc itself: the check needs nobody.
bool DiscIsBlank(DiscJobState& d) {
  const int answer = imgcore::PromptCheckMedium(d.letter);
  if (answer != -1) return answer == 1;
  return imgcore::IsMediumBlank(d.drive, [&d](DWORD ms) { d.Wait(ms); }) == 1;
}

// The disc made ready for writing (a blank DVD-RW formatted) under the
// prompt program's progress window; unanswered, the engine prepares it
// itself, as a whole-disk job does, since nothing is asked of anyone.
DWORD PrepareDisc(CFerrow32Doc& doc, DiscJobState& d) {
  const int answer = imgcore::PromptDiscFinish(d.letter);
  if (answer != -1) return static_cast<DWORD>(answer);
  return doc.PrepareRewritableDisc(d.drive);
}

}  // namespace

DWORD CFerrow32Doc::HandleDiscOpenFailure(DWORD code, const CString& segmentName) {
  m_disc.AbandonSession();
  m_disc.sessionOpen = m_disc.fileOpen = false;
  if (RequestNextDisc(code, true, segmentName) == 1121) return 1121;
  return 0;
}

DWORD CFerrow32Doc::AskForNextImageDisc(DiscJobState& d, DWORD pending) {
  for (;;) {
    ULONGLONG free = 0;
    const bool measured = GetDiscFreeSpace(&free, d.writeMethod) == 0;
    // The disc in the drive first: it may still have room.
    const bool keep = pending == 0 && measured && free >= kSameDiscFree && (!d.bootable || DiscIsBlank(d));
    if (!keep) {
      if (d.drive != nullptr) d.drive->BlockCommand(static_cast<char>(d.letter), false);
      if (d.drive != nullptr) d.drive->OpenTray(1);
      const int answer = imgcore::PromptInsertDisc(imgcore::kMbOkCancel | imgcore::kMbIconInformation | imgcore::kMbTopmost,
                                                   LoadImgcoreString(6));
      if (answer != imgcore::kIdOk) return 1121;
      d.Wait(imgcore::kDiscWaitAfterNewDiscMs);
      if (!DiscIsBlank(d)) {
        // A disc with data on it: as the job's write mode says; appending
        // takes the disc as it is.
        if (const DWORD rc = ApplyWriteMode(*this, d, m_discWriteMode)) return rc;
      }
    }
    pending = PrepareDisc(*this, d);
    if (pending != 0) continue;
    d.segmentsOnDisc.clear();
    const DWORD opened = OpenDiscSession(m_imagePath, true);
    if (opened == 0) {
      d.drive->BlockCommand(static_cast<char>(d.letter), true);
      return 0;
    }
    // This disc takes no segment: drop what was opened and ask again.
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    pending = opened;
  }
}

DWORD CFerrow32Doc::DiscWriterThread(DiscJobState& d, const CString& destination, BYTE* chunk) {
  DWORD error = 0;
  while (error == 0) {
    if (!m_ring.RingGetBytes(chunk, kChunkBytes)) {
      JobLog().WriteLine(u"Buffer Empty Error.", ERROR_SUCCESS);
      error = 1133;
      break;
    }
    // Until the segment's tail is queued every chunk is the segment's; the
    // last one ends where the segment does.
    DWORD count = kChunkBytes;
    if (m_ring.m_moreData.load() == 0) {
      count = static_cast<DWORD>(std::min<ULONGLONG>(
          kChunkBytes, m_streamLength > m_writtenBytes ? m_streamLength - m_writtenBytes : 0));
    }
    if (const DWORD rc = d.Write(chunk, count)) {
      ShowDiscFault(*this, rc);
      error = 1133;
      break;
    }
    m_writtenBytes += count;
    if (m_ring.m_moreData.load() != 0 || m_writtenBytes < m_streamLength) continue;
    if (m_ring.m_rollOver.load() == 1) break;

    // Roll over: the finished segment under its numbered name.
    DWORD rc = d.Flush();
    const CString closed = SegmentFileName(destination, m_segmentNumber, false, true);
    if (rc == 0) rc = d.session.VP_CloseFile(closed.GetString());
    d.fileOpen = false;
    if (rc != 0) {
      ShowDiscFault(*this, rc);
      error = 1133;
      break;
    }
    d.segmentsOnDisc.emplace_back(m_segmentNumber, closed);
    ++m_segmentNumber;
    ULONGLONG free = 0;
    const bool sameDisc = GetDiscFreeSpace(&free, d.writeMethod) == 0 && free >= kSameDiscFree;
    if (sameDisc) {
      rc = OpenDiscSession(destination, false);
      if (rc != 0) {
        JobLog().WriteLine(u"Create file error!", rc);
        error = rc == 1101 ? 1101 : 1131;
        break;
      }
    } else {
      // The disc is full: burn it, then the next one.
      rc = d.session.CloseSession(0, 0, 1);
      d.sessionOpen = false;
      if (rc != 0) {
        ShowDiscFault(*this, rc);
        error = 1133;
        break;
      }
      m_bootableDisc = 0;
      d.bootable = false;
      if (m_coverForge != 0) {
        imgcore::PromptPrintCover(m_setName, CString(), static_cast<int>(m_segmentNumber - 1), m_jobName);
      }
      rc = AskForNextImageDisc(d, 0);
      if (rc != 0) {
        error = rc;
        break;
      }
    }
    m_segmentBudget = d.freeBytes;
    m_writtenBytes = 0;
    m_streamLength = 0;
    m_ring.ResetPointers();
    m_ring.m_moreData.store(1);
    m_ring.m_rollOver.store(1);
  }
  if (error != 0) {
    m_ring.m_writerAlive.store(0);
    m_ring.m_moreData.store(0);
    return error;
  }
  const DWORD flushed = d.Flush();
  m_ring.m_writerAlive.store(0);
  while (m_ring.m_moreData.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (flushed != 0) {
    ShowDiscFault(*this, flushed);
    return 1133;
  }
  return 0;
}

DWORD CFerrow32Doc::WriteImageMapFile(VolumeImagePass& pass) {
  // A map file the job names is its user's, written with that user's
  // rights and never through a link; the default one lies in the service's
  // own reports folder and stays the service's.
  platform::FileHandle file;
  if (m_opticalMapNamed) {
    file = imgcore::CreateJobNamedFile(m_opticalMapFile);
  } else {
    const int slash = m_opticalMapFile.ReverseFind(u'\\');
    if (slash > 0) imgcore::CreateDirectoryTree(m_opticalMapFile.Left(slash));
    file = platform::CreateFileW(m_opticalMapFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL);
  }
  if (!file.IsValid()) {
    JobLog().WriteLine(u"Create file error!", platform::GetLastError());
    m_writeFailed = 1;
    return 1131;
  }
  std::vector<BYTE> buffer(std::max<DWORD>(m_geometry.clusterBytes, kTailPieceBytes));
  const DWORD result = WriteMapFile(pass.facts, file, pass.bitmap, pass.rankIndex, pass.md5Table, buffer.data());
  file.Close();
  if (result != 0) {
    if (m_opticalMapNamed) {
      imgcore::DeleteSetFile(m_opticalMapFile);
    } else {
      platform::DeleteFileW(m_opticalMapFile);
    }
  }
  return result;
}

int CFerrow32Doc::RunVolumeImageToDisc(void* /*window*/, const CString& destination, DWORD /*jobId*/,
                                       imgcore::CVolumeAccess* volume, int option) {
  DiscJobState& d = m_disc;
  VolumeImagePass pass;
  pass.volume = volume;
  m_pass = &pass;
  m_reservedValue = static_cast<DWORD>(option);
  m_writeFailed = 0;
  m_segmentNumber = 1;
  m_streamLength = 0;
  m_segmentList = 0;
  m_segmentNames.clear();
  m_spanFlag = 0;
  imgcore::SetInProgressFlag(1);

  d.letter = platform::UpcaseUnit(m_destinationLetter);
  d.writeMethod = m_packetWriting == 0 ? 0 : 1;
  d.discName = m_opticalDriveName;
  d.eject = m_eject != 0;
  d.bootable = m_bootableDisc != 0;
  d.printCover = m_coverForge != 0;

  auto finish = [&](DWORD result) {
    // Nothing of a failed volume is burnt: its open session goes unburnt.
    if (result != 0 && d.sessionOpen) {
      d.AbandonSession();
      d.sessionOpen = d.fileOpen = false;
    }
    m_pass = nullptr;
    if (volume != nullptr) volume->Close();
    EndSnapshot();
    if (m_lastVolume != 0 || result != 0) {
      if (m_lastVolume != 0 && d.eject && d.drive != nullptr) d.drive->OpenTray(1);
      d.Release();
    }
    imgcore::SetInProgressFlag(0);
    return static_cast<int>(result);
  };

  if (m_firstVolume != 0 || d.drive == nullptr) {
    if (const DWORD rc = FindDiscWriter()) return finish(rc);
  }
  // A full image's first disc carries the recovery environment's boot
  // image; a missing one reserves nothing and none is burnt.
  d.bootImage = d.bootable ? m_bootFolder + u"Winpex86.iso" : CString();
  if (d.bootable && m_firstVolume != 0 && platform::GetFileAttributesW(d.bootImage) == INVALID_FILE_ATTRIBUTES) {
    JobLog().WriteLine(u"Boot image not found, the discs will not boot: " + d.bootImage, ERROR_FILE_NOT_FOUND);
  }
  if (m_volumeDone == 0 && !DiscIsBlank(d)) {
    if (const DWORD rc = ApplyWriteMode(*this, d, m_discWriteMode)) return finish(rc);
  }
  ReportBoth(*this, LoadImgcoreString(1021) + LoadImgcoreString(633));
  if (m_firstVolume != 0 && PrepareDisc(*this, d) != 0) return finish(1137);

  DWORD result = 0;
  if (!destination.IsEmpty()) {
    try {
      result = PrepareImagePass(pass, destination);
    } catch (const std::bad_alloc&) {
      JobLog().WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
      result = 1102;
    }
    if (result != 0) return finish(result);
  }

  const DWORD opened = OpenDiscSession(destination, true);
  if (opened != 0 && HandleDiscOpenFailure(opened, destination) == 1121) return finish(1121);
  d.drive->BlockCommand(static_cast<char>(d.letter), true);
  d.segmentsOnDisc.clear();

  if (destination.IsEmpty()) {
    ReportBoth(*this, u"Create bootable CD/DVD...");
    SendPercent(&m_progressReport, 0, 1, 100);
  } else {
    ReportBoth(*this, u"Write backup to CD/DVD...");
    m_segmentBudget = d.freeBytes;
    StartImageThreads();
    result = pass.producerResult != 0 ? pass.producerResult : pass.writerResult;
    m_imageJob.writtenBytes = m_streamBytes;
  }
  if (result != 0) return finish(result);

  if (!destination.IsEmpty()) {
    const DWORD rc = d.session.VP_CloseFile(nullptr);
    d.fileOpen = false;
    if (rc != 0) {
      ShowDiscFault(*this, rc);
      return finish(1133);
    }
  } else {
    SendPercent(&m_progressReport, 0, 99, 100);
  }
  if (m_lastVolume != 0) {
    const DWORD rc = d.session.CloseSession(0, 0, 1);
    d.sessionOpen = false;
    if (rc != 0) {
      ShowDiscFault(*this, rc);
      return finish(1133);
    }
  }
  if (!destination.IsEmpty()) {
    result = WriteImageMapFile(pass);
  } else {
    ReportBoth(*this, u"Create bootable CD/DVD successfull.");
    SendPercent(&m_progressReport, 0, 100, 100);
  }
  if (result == 0 && d.printCover && !destination.IsEmpty()) {
    imgcore::PromptPrintCover(m_setName, CString(), static_cast<int>(m_segmentNumber), m_jobName);
  }
  return finish(result);
}
