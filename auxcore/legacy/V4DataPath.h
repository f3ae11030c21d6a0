// The data path of version-4 sets: one file's stored bytes, read from the
// open volume (and the next ones while the file goes on there), through
// DCL explode or a plain block pump, through the outside components in
// chunk mode, into an output: the restore's target file, or the compare's
// check against a file on disk. One object per file; one thread.
#pragma once

#include "auxcore/legacy/V4Components.h"
#include "auxcore/legacy/V4SetReader.h"
#include "common/JobContext.h"
#include "platform/files/FileHandle.h"

// Where the decoded bytes go. Put answers 0, or the code that ends the
// file: 1101 disk full or a platform code (the transfer stops), 1132,
// 1133 or 1135 (the file failed), 1121 (cancelled).
class IV4Output {
 public:
  virtual ~IV4Output() = default;
  virtual DWORD Put(const BYTE* data, DWORD length) = 0;
  // The data has ended (abort: the file failed); false when the output is
  // not whole (a backup stream cut inside a record).
  virtual bool End(bool /*abort*/) { return true; }
};

// The restore's target: plain contents (stream kind 2) or a backup stream
// (kind 3) written through the platform's backup-write interface.
class CV4FileOutput : public IV4Output {
 public:
  CV4FileOutput(platform::FileHandle& target, BYTE streamKind) : m_target(target), m_streamKind(streamKind) {}
  ~CV4FileOutput() override { End(true); }
  DWORD Put(const BYTE* data, DWORD length) override;
  bool End(bool abort) override;

 private:
  platform::FileHandle& m_target;
  BYTE m_streamKind;
  LPVOID m_context = nullptr;
};

class CV4Transfer {
 public:
  CV4Transfer(CV4SetReader& reader, const JobCommandWord* commandWord, IV4Output& output, IV4Processor* transform,
              platform::FileHandle* status)
      : m_reader(reader), m_commandWord(commandWord), m_out(output), m_transform(transform), m_status(status) {}
  CV4Transfer(const CV4Transfer&) = delete;
  CV4Transfer& operator=(const CV4Transfer&) = delete;

  // Moves the entry's data (at `position`, `storedSize` bytes in the open
  // volume) into the output. 0, or the code the file failed with: 1132 for
  // data that cannot be read or does not decode, 1122 for a failing
  // component, 1121, 1101, 1133, 1135, a code of a volume change or of the
  // platform.
  DWORD Run(const V4Entry& entry, QWORD position, QWORD storedSize, BYTE* work);
  // Bytes read for the file so far.
  QWORD FileBytes() const { return m_fileBytes; }

 private:
  static unsigned ReadThunk(char* buffer, unsigned* size, void* context);
  static void WriteThunk(char* buffer, unsigned* size, void* context);
  void Pump(BYTE* work);
  unsigned Read(BYTE* buffer, unsigned requested);
  void Write(BYTE* buffer, unsigned size);
  bool MoveToNextVolume();

  CV4SetReader& m_reader;
  const JobCommandWord* m_commandWord;
  IV4Output& m_out;
  IV4Processor* m_transform;
  platform::FileHandle* m_status;
  const V4Entry* m_entry = nullptr;
  bool m_chunk = false;
  QWORD m_position = 0;
  QWORD m_remaining = 0;
  QWORD m_limit = 0;
  QWORD m_consumed = 0;
  QWORD m_expectedTotal = 0;
  QWORD m_outputConsumed = 0;
  QWORD m_fileBytes = 0;
  bool m_flushedPart = false;
  unsigned m_lastRead = 0;
  DWORD m_error = 0;
  DWORD m_stop = 0;
  int m_lastPercent = 0;
};
