// The catalog records of a set being written, kept on disk instead of in
// memory once the set has many entries: FILE-record material appended in
// list order and read back in that order whenever a trailer is written.
// The file sits beside the set's volumes (same device, same rights; its
// size is of the order of the trailers it becomes) and loses its name as
// soon as it is open, so that no exit path, a killed process included,
// leaves it behind; where the file system refuses that, the name goes when
// the object does. One thread per object.
#pragma once

#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "platform/core/String.h"

#include <functional>
#include <vector>

class CTrailerSpill {
 public:
  CTrailerSpill() = default;
  ~CTrailerSpill();
  CTrailerSpill(const CTrailerSpill&) = delete;
  CTrailerSpill& operator=(const CTrailerSpill&) = delete;

  // Creates the file; false with the last error set.
  bool Open(const CString& path);
  bool IsOpen() const { return m_file.IsOpen(); }

  // Appends one record (buffered); false when the file cannot take it.
  bool Append(const TrailerEntry& entry);
  size_t Count() const { return m_count; }

  // Hands every record to `each`, in the order appended; false when the
  // file cannot be read or `each` answers false.
  bool ForEach(const std::function<bool(const TrailerEntry&)>& each);

 private:
  bool Flush();

  CSetFile m_file;
  CString m_path;      // empty once the name is gone
  std::vector<BYTE> m_buffer;
  QWORD m_written = 0;  // bytes in the file
  size_t m_count = 0;
};
