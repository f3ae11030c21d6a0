/*
 * Fills sectors 16 to 20 of a zeroed buffer with a minimal volume, one sector each: primary
 * descriptor, terminator, root directory, then the path table in little-endian and in big-endian
 * form. The block numbers stored in it (18 for the root, 19 and 20 for the tables) are absolute,
 * so the buffer belongs at block 0 of the medium.
 */
#include "platform/optical/EmptyIsoVolume.h"

#include <cstring>

namespace {

void IsoPutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void IsoPutBe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}
void IsoPutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void IsoPutBe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * (3 - i)));
}
// ISO 9660 stores such numbers twice, little-endian first: 2048 becomes 00 08 08 00.
void IsoPutBoth16(BYTE* p, WORD v) {
  IsoPutLe16(p, v);
  IsoPutBe16(p + 2, v);
}
void IsoPutBoth32(BYTE* p, DWORD v) {
  IsoPutLe32(p, v);
  IsoPutBe32(p + 4, v);
}
void IsoBlanks(BYTE* p, size_t n) { std::memset(p, ' ', n); }

// Identifier 0 names the directory itself and 1 its parent. Both records point at block 18,
// because the root is its own parent.
void IsoPutRootRecord(BYTE* r, const std::tm& utc, BYTE identifier) {
  r[0] = 34;
  r[1] = 0;
  IsoPutBoth32(r + 2, 18);
  IsoPutBoth32(r + 10, 2048);
  r[18] = static_cast<BYTE>(utc.tm_year);
  r[19] = static_cast<BYTE>(utc.tm_mon + 1);
  r[20] = static_cast<BYTE>(utc.tm_mday);
  r[21] = static_cast<BYTE>(utc.tm_hour);
  r[22] = static_cast<BYTE>(utc.tm_min);
  r[23] = static_cast<BYTE>(utc.tm_sec);
  r[24] = 0;
  r[25] = 2;
  r[26] = 0;
  r[27] = 0;
  IsoPutBoth16(r + 28, 1);
  r[32] = 1;
  r[33] = identifier;
}

}  // namespace

void BuildEmptyIsoFileSystem(BYTE* buffer, std::time_t now) {
  std::memset(buffer, 0, 64 * 1024);
  std::tm utc{};
  gmtime_r(&now, &utc);

  BYTE* pvd = buffer + 16 * 2048;
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  IsoBlanks(pvd + 8, 32);
  IsoBlanks(pvd + 40, 32);
  IsoPutBoth32(pvd + 80, 0);
  IsoPutBoth16(pvd + 120, 1);
  IsoPutBoth16(pvd + 124, 1);
  IsoPutBoth16(pvd + 128, 2048);
  // Path table size: 8 fixed bytes, a one-byte identifier and its pad byte.
  IsoPutBoth32(pvd + 132, 10);
  IsoPutLe32(pvd + 140, 19);
  IsoPutBe32(pvd + 148, 20);
  IsoPutRootRecord(pvd + 156, utc, 0);
  // Blanks the text identifiers, bytes 190 to 812.
  IsoBlanks(pvd + 190, 4 * 128 + 3 * 37);
  // ECMA-119 readers (libisofs among them) refuse a descriptor whose file
  // structure version is not 1: the erased disc must read as an empty volume.
  pvd[881] = 1;

  BYTE* terminator = buffer + 17 * 2048;
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;
  // The 12 bytes include the terminating NUL.
  std::memcpy(terminator + 8, "EMPTY MEDIA", 12);

  BYTE* root = buffer + 18 * 2048;
  IsoPutRootRecord(root, utc, 0);
  IsoPutRootRecord(root + 34, utc, 1);

  BYTE* typeL = buffer + 19 * 2048;
  typeL[0] = 1;
  IsoPutLe32(typeL + 2, 18);
  IsoPutLe16(typeL + 6, 1);
  BYTE* typeM = buffer + 20 * 2048;
  typeM[0] = 1;
  IsoPutBe32(typeM + 2, 18);
  IsoPutBe16(typeM + 6, 1);
}
