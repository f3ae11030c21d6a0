// The outside encryption and compression components that version-4 sets in
// chunk mode were written with, as the restore calls them: created by class
// id from the in-process factory table (OpenFileAgent.h), set up in a fixed
// order, then fed the stored data in chunks. Their inner working is not part
// of this system; a build without them registered restores such sets with
// 1122 and a report line naming the missing component. An output buffer a
// component hands back is the component's memory, given back with
// V4FreeComponentMemory. One thread per object.
#pragma once

#include "platform/core/Win32Types.h"

#include <string>

// The calls of the interfaces, in their order in the function table.
class IV4Unknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IV4Unknown() = default;
};

// The encryption and compression processors.
class IV4Processor : public IV4Unknown {
 public:
  // The method object (encryption) or the format object (compression).
  virtual HRESULT SetPartner(IV4Unknown* partner) = 0;
  virtual HRESULT Process(const BYTE* input, DWORD length, DWORD endOfData, BYTE** output, DWORD* outputLength) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IV4Processor() = default;
};

class IV4EncryptionMethod : public IV4Unknown {
 public:
  virtual HRESULT SetInteger(LONG value) = 0;
  virtual HRESULT SetCompression(IV4Unknown* format) = 0;
  virtual HRESULT SetKeyFromPassPhrase(const char16_t* text, LONG bits) = 0;
  virtual HRESULT Prepare() = 0;

 protected:
  ~IV4EncryptionMethod() = default;
};

class IV4CompressionFormat : public IV4Unknown {
 public:
  virtual HRESULT SetInteger(LONG value) = 0;

 protected:
  ~IV4CompressionFormat() = default;
};

// {A0A61B00-96A6-457F-AA5E-AFA5167852E5}
inline constexpr GUID CLSID_V4EncryptionProcessor = {0xA0A61B00, 0x96A6, 0x457F,
                                                     {0xAA, 0x5E, 0xAF, 0xA5, 0x16, 0x78, 0x52, 0xE5}};
// {981784FD-5953-4B06-8E6E-F369436C06A2}
inline constexpr GUID IID_V4EncryptionProcessor = {0x981784FD, 0x5953, 0x4B06,
                                                   {0x8E, 0x6E, 0xF3, 0x69, 0x43, 0x6C, 0x06, 0xA2}};
// {BBA63CAC-9913-4A13-9212-E97BB70C05C9}
inline constexpr GUID CLSID_V4EncryptionMethod = {0xBBA63CAC, 0x9913, 0x4A13,
                                                  {0x92, 0x12, 0xE9, 0x7B, 0xB7, 0x0C, 0x05, 0xC9}};
// {16F74AAA-E7E0-435A-BEC5-884D334E8063}
inline constexpr GUID IID_V4EncryptionMethod = {0x16F74AAA, 0xE7E0, 0x435A,
                                                {0xBE, 0xC5, 0x88, 0x4D, 0x33, 0x4E, 0x80, 0x63}};
// {2D594C78-EC80-11D4-8016-0060082AE372}
inline constexpr GUID CLSID_V4CompressionProcessor = {0x2D594C78, 0xEC80, 0x11D4,
                                                      {0x80, 0x16, 0x00, 0x60, 0x08, 0x2A, 0xE3, 0x72}};
// {CC2D2E28-891F-4025-8EB2-1CC2C947A538}
inline constexpr GUID IID_V4CompressionProcessor = {0xCC2D2E28, 0x891F, 0x4025,
                                                    {0x8E, 0xB2, 0x1C, 0xC2, 0xC9, 0x47, 0xA5, 0x38}};
// {1EF89626-358F-11D5-8071-0060082AE372}
inline constexpr GUID CLSID_V4CompressionFormat = {0x1EF89626, 0x358F, 0x11D5,
                                                   {0x80, 0x71, 0x00, 0x60, 0x08, 0x2A, 0xE3, 0x72}};
// {D4F3E670-38EE-11D5-8074-0060082AE372}
inline constexpr GUID IID_V4CompressionFormat = {0xD4F3E670, 0x38EE, 0x11D5,
                                                 {0x80, 0x74, 0x00, 0x60, 0x08, 0x2A, 0xE3, 0x72}};
// What the partners are handed as: the method to the encryption processor,
// the format to the compression processor and to the encryption method.
// {8D8E2795-FCFC-4C5F-840B-444D5979246F}
inline constexpr GUID IID_V4MethodForProcessor = {0x8D8E2795, 0xFCFC, 0x4C5F,
                                                  {0x84, 0x0B, 0x44, 0x4D, 0x59, 0x79, 0x24, 0x6F}};
// {E8BBE920-38F7-11D5-8074-0060082AE372}
inline constexpr GUID IID_V4FormatForProcessor = {0xE8BBE920, 0x38F7, 0x11D5,
                                                  {0x80, 0x74, 0x00, 0x60, 0x08, 0x2A, 0xE3, 0x72}};
// {2E438880-EAF1-11D4-8014-0060082AE372}
inline constexpr GUID IID_V4FormatForMethod = {0x2E438880, 0xEAF1, 0x11D4,
                                               {0x80, 0x14, 0x00, 0x60, 0x08, 0x2A, 0xE3, 0x72}};

// Component memory: what Process hands out, allocated with malloc.
void V4FreeComponentMemory(void* memory);

// The decryptor or decompressor of one restore run.
class CV4Transforms {
 public:
  CV4Transforms() = default;
  ~CV4Transforms();
  CV4Transforms(const CV4Transforms&) = delete;
  CV4Transforms& operator=(const CV4Transforms&) = delete;

  // Creates and sets up the components for a set: encrypted (key length
  // code 0, 1, 2 for 128, 192, 256 bits), compressed by the component
  // (compression code 3). S_OK, or the failing HRESULT with *missing naming
  // the component that could not be created or set up.
  HRESULT SetUp(bool encrypted, WORD compression, WORD keyCode, const std::string& passPhrase, std::u16string* missing);

  // The processor the data goes through: the decryptor, else the
  // decompressor; none without components.
  IV4Processor* Active() const { return m_decryptor ? m_decryptor : m_decompressor; }

 private:
  IV4Processor* m_encryption = nullptr;
  IV4EncryptionMethod* m_method = nullptr;
  IV4Processor* m_compression = nullptr;
  IV4CompressionFormat* m_format = nullptr;
  IV4Processor* m_decryptor = nullptr;
  IV4Processor* m_decompressor = nullptr;
};
