/*
 * Creates the four outside components of a version-4 set and connects them in the order the set's
 * flags call for. SetUp leaves at most one processor active: the decryptor for encrypted sets,
 * otherwise the decompressor for compression code 3. The four created objects are held as
 * references until the destructor, while the decryptor and decompressor members are plain second
 * pointers to two of them.
 */
#include "auxcore/legacy/V4Components.h"

#include "auxcore/legacy/V4Records.h"
#include "platform/core/Components.h"

#include <cstdlib>

void V4FreeComponentMemory(void* memory) { std::free(memory); }

namespace {

template <typename T>
void ReleaseInto(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Writes *out only on success, so a member whose creation failed stays null and the destructor
// passes over it. Success without an object counts as E_POINTER.
template <typename T>
HRESULT Create(const GUID& clsid, const GUID& iid, T** out) {
  void* object = nullptr;
  const HRESULT hr = CreateComponentInstance(clsid, iid, &object);
  if (FAILED(hr)) return hr;
  if (!object) return E_POINTER;
  *out = static_cast<T*>(object);
  return S_OK;
}

// The partner as the receiver wants it, handed over and let go again.
template <typename F>
HRESULT HandOver(IV4Unknown* partner, const GUID& as, F give) {
  void* p = nullptr;
  HRESULT hr = partner->QueryInterface(as, &p);
  if (FAILED(hr)) return hr;
  if (!p) return E_POINTER;
  auto* view = static_cast<IV4Unknown*>(p);
  hr = give(view);
  // Drops the reference that QueryInterface added, whether or not the receiver accepted the
  // partner; a receiver that keeps it must hold its own.
  view->Release();
  return hr;
}

}  // namespace

// m_decryptor and m_decompressor are not released here, as they carry no reference of their own.
CV4Transforms::~CV4Transforms() {
  ReleaseInto(m_encryption);
  ReleaseInto(m_method);
  ReleaseInto(m_compression);
  ReleaseInto(m_format);
}

// All four components are created whatever the flags say, so one that is missing fails any set
// that comes here. Call it once per object: a second call would overwrite held references. After a
// failure, what was created stays until destruction.
HRESULT CV4Transforms::SetUp(bool encrypted, WORD compression, WORD keyCode, const std::string& passPhrase,
                             std::u16string* missing) {
  HRESULT hr = S_OK;
  auto fail = [&](const char16_t* what, HRESULT code) {
    *missing = what;
    return code;
  };
  if (FAILED(hr = Create(CLSID_V4EncryptionProcessor, IID_V4EncryptionProcessor, &m_encryption)))
    return fail(u"encryption processor {A0A61B00-96A6-457F-AA5E-AFA5167852E5}", hr);
  if (FAILED(hr = Create(CLSID_V4EncryptionMethod, IID_V4EncryptionMethod, &m_method)))
    return fail(u"encryption method {BBA63CAC-9913-4A13-9212-E97BB70C05C9}", hr);
  if (FAILED(hr = Create(CLSID_V4CompressionProcessor, IID_V4CompressionProcessor, &m_compression)))
    return fail(u"compression processor {2D594C78-EC80-11D4-8016-0060082AE372}", hr);
  if (FAILED(hr = Create(CLSID_V4CompressionFormat, IID_V4CompressionFormat, &m_format)))
    return fail(u"compression format {1EF89626-358F-11D5-8071-0060082AE372}", hr);

  // With encryption the format goes to the encryption method, not to the compression processor, so
  // the data still passes through a single processor.
  if (encrypted && compression == 3) {
    if (FAILED(hr = m_format->SetInteger(1))) return fail(u"compression format", hr);
    hr = HandOver(m_format, IID_V4FormatForMethod, [&](IV4Unknown* f) { return m_method->SetCompression(f); });
    if (FAILED(hr)) return fail(u"encryption method", hr);
  }
  if (compression == 3 && !encrypted) {
    if (FAILED(hr = m_format->SetInteger(1))) return fail(u"compression format", hr);
    hr = HandOver(m_format, IID_V4FormatForProcessor, [&](IV4Unknown* f) { return m_compression->SetPartner(f); });
    if (FAILED(hr)) return fail(u"compression processor", hr);
    m_decompressor = m_compression;
  }
  if (encrypted) {
    // The pass phrase is the set's own stored string; it is never written
    // to a log or a report.
    const LONG bits = keyCode == 0 ? 128 : keyCode == 1 ? 192 : keyCode == 2 ? 256 : 0;
    if (bits != 0) {
      const CString text = V4Text(passPhrase);
      if (FAILED(hr = m_method->SetKeyFromPassPhrase(text.GetString(), bits))) return fail(u"encryption method", hr);
    }
    // The method gets its key first, is then prepared, and only after that is handed to the
    // processor.
    if (FAILED(hr = m_method->SetInteger(1))) return fail(u"encryption method", hr);
    if (FAILED(hr = m_method->Prepare())) return fail(u"encryption method", hr);
    hr = HandOver(m_method, IID_V4MethodForProcessor, [&](IV4Unknown* m) { return m_encryption->SetPartner(m); });
    if (FAILED(hr)) return fail(u"encryption processor", hr);
    m_decryptor = m_encryption;
    m_decompressor = nullptr;
  }
  return S_OK;
}
