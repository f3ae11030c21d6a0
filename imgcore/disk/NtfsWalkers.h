// The walkers of an NTFS partition, read below the file system: the MFT read
// copies the master file table and its record bitmap into the job's stores
// (following the MFT's own attribute list), the disk walk stores every
// non-resident attribute of every record in use as one image stream, and
// the optical walk lists those attributes for a later burn.
//
// Everything comes from a hostile disk and is checked before use: the record
// size must be 1,024, 2,048 or 4,096 and agree with the boot sector, the
// record count is at most what the MFT copy holds, every sector's check word
// is tested, attributes need 16 <= length <= the bytes left, 8-byte
// alignment and an end mark, run lists stay inside their attribute and take
// no field over 8 bytes, and no store is sized from a disk value before
// that value was checked against the volume. A damaged record is skipped; a
// damaged MFT record 0 ends the read with 164.
#pragma once

#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/disk/ImageStreams.h"

namespace imgcore {

// Offsets within an NTFS record of what the walkers read.
inline constexpr DWORD kNtfsRecordHeaderBytes = 42;

// Restores the update-sequence words of one record of the job's record size
// in place: false (nothing changed) when a sector's check word differs.
BOOL ApplyNtfsFixups(const ImageStreamJob& job, BYTE* record);

// Bit `number` of the bitmap store (cluster or record 0 always counts as used).
BOOL IsClusterUsed(ULONGLONG number, CMappedFile* bitmap);

// The offsets of the attributes of a fixed-up record, in order; false when
// one header is damaged (the record is then not to be walked).
bool ListNtfsAttributes(const BYTE* record, DWORD recordSize, std::vector<DWORD>& offsets);

// The allocated runs of a non-resident attribute up to its last VCN, as
// (starting cluster, length) pairs without holes; false when the run list
// is damaged (fields over 8 bytes, outside the attribute or the volume).
bool NtfsAttributeRunPairs(const ImageStreamJob& job, const BYTE* attribute, std::vector<ULONGLONG>& pairs);

// The same runs with their VCNs (holes left out), for a copy that puts each
// run at its place.
bool NtfsAttributeRunList(const ImageStreamJob& job, const BYTE* attribute, std::vector<NtfsRun>& runs);

// Record `number` of the MFT copy into `record` (at least the job's record
// size) with its fixups: false when it is not there, not a FILE record or torn.
bool LoadCopiedRecord(const ImageStreamJob& job, CMappedFile* mft, ULONGLONG number, std::vector<BYTE>& record);

// Takes a resident $FILE_NAME value at `valueOffset` of `record` as the
// job's current file name (not DOS-only names or directories) and notes the
// page file's and the hibernation file's record numbers.
void ReadNtfsFileName(ImageStreamJob& job, ULONGLONG recordNumber, const BYTE* record, DWORD valueOffset,
                      DWORD valueLength);

// Reads MFT record 0 from the volume, copies the MFT's $DATA into `mft` and
// its $BITMAP into `bitmap` (record n of the MFT then lies at n x record
// size; an attribute list held outside record 0 follows the last record,
// where the restore takes it from) and creates `table` (when given) with
// room for three stream records per MFT record. 0, 164 (damaged MFT), 1102,
// 1121, 1132.
DWORD ReadMftRecord(ImageStreamJob& job, CMappedFile* mft, CMappedFile* bitmap, CMappedFile* table,
                    CVolumeAccess* volume);

// One image stream for the non-resident attribute at `attributeOffset` of
// `record` (MFT record `recordNumber`, fixed up): imploded or stored into
// *segmentFile, its 60-byte record into `recordTable`. 0, 202 (the volume
// or segment moved fewer bytes than asked; the record is written), 1102,
// 1121, 1132 (also a damaged run list: a record of size 0 is still written,
// so no later record moves into its slot), 1133, or a cut's code.
DWORD StoreNtfsAttribute(ImageStreamJob& job, const BYTE* record, DWORD attributeOffset, ULONGLONG recordNumber,
                         platform::FileHandle*& segmentFile, CMappedFile* tableA, CMappedFile* tableB,
                         CMappedFile* recordTable, CVolumeAccess* volume);

// The disk walk: the MFT read, then every record in use from 1 on, each
// non-resident attribute through StoreNtfsAttribute with report lines.
// output.tableA is the MFT copy, output.tableB its bitmap, output.recordTable
// the record table. 0 or the first code that ends the walk.
DWORD BackupNtfsVolume(ImageStreamJob& job, ImageStreamOutput& output, CVolumeAccess* volume);

// The optical walk: the MFT read, then one CImageFileEntry per non-resident
// attribute of records other than 0, 6 and 8 (numbered 1, 2, 3 ...).
DWORD ListNtfsVolumeForDisc(ImageStreamJob& job, CMappedFile* mft, CMappedFile* table, CMappedFile* bitmap,
                            CVolumeAccess* volume);

}  // namespace imgcore
