/*
 * Converts a password between clear text and the fixed-length form kept in job files. Encoding
 * pads the text with zero units, mixes each unit with the key, splits the units into bytes and
 * writes base64; decoding runs these steps backwards and cuts at the first zero unit. Both
 * directions need the same key, since a different one yields other text rather than an error. The
 * overloads without a key parameter take it from the machine setting.
 */
#include "jobdef/JobPassword.h"

#include "platform/registry/Registry.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char16_t ch) {
  if (ch >= u'A' && ch <= u'Z') return ch - u'A';
  if (ch >= u'a' && ch <= u'z') return ch - u'a' + 26;
  if (ch >= u'0' && ch <= u'9') return ch - u'0' + 52;
  if (ch == u'+') return 62;
  if (ch == u'/') return 63;
  return -1;
}

std::u16string Base64Encode(const unsigned char* data, size_t size) {
  std::u16string out;
  // Rounds up to whole groups: 70 bytes give 72 / 3 * 4 = 96 characters, the last group holding
  // one byte and ending in two "=".
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const unsigned b0 = data[i];
    const unsigned b1 = i + 1 < size ? data[i + 1] : 0;
    const unsigned b2 = i + 2 < size ? data[i + 2] : 0;
    const unsigned group = (b0 << 16) | (b1 << 8) | b2;
    out += static_cast<char16_t>(kAlphabet[(group >> 18) & 63]);
    out += static_cast<char16_t>(kAlphabet[(group >> 12) & 63]);
    out += i + 1 < size ? static_cast<char16_t>(kAlphabet[(group >> 6) & 63]) : u'=';
    out += i + 2 < size ? static_cast<char16_t>(kAlphabet[group & 63]) : u'=';
  }
  return out;
}

// Lenient: anything outside the alphabet ("=" included) is skipped, and a
// trailing partial byte is dropped. Never yields more bytes than characters.
std::vector<unsigned char> Base64Decode(std::u16string_view text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4 + 1);
  unsigned bits = 0;
  int held = 0;
  for (char16_t ch : text) {
    const int value = Base64Value(ch);
    if (value < 0) continue;
    // At most 6 bits are left over between characters, so 24 bits hold all that is still needed.
    bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xFFFFFFu;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<unsigned char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

// Keeps the modulo in the two loops below from dividing by zero on an empty key.
std::u16string_view EffectiveKey(std::u16string_view key) {
  return key.empty() ? std::u16string_view(kDefaultJobPasswordKey) : key;
}

}  // namespace

CString JobPasswordKey() {
  CString key = platform::ReadRegistryString(platform::Hive::LocalMachine, kJobSettingsKey, kJobPasswordKeyValue,
                                             kDefaultJobPasswordKey);
  return key.IsEmpty() ? CString(kDefaultJobPasswordKey) : key;
}

void ScramblePassword(char16_t* units, size_t count, std::u16string_view key) {
  key = EffectiveKey(key);
  for (size_t i = 0; i < count; ++i) {
    // With key unit 0x004B, 0x0041 becomes 0xFFBE and then 0xFFF5. The inner cast drops the upper
    // bits that ~ sets after promotion to int.
    units[i] = static_cast<char16_t>(static_cast<char16_t>(~units[i]) ^ key[i % key.size()]);
  }
}

void UnscramblePassword(char16_t* units, size_t count, std::u16string_view key) {
  key = EffectiveKey(key);
  for (size_t i = 0; i < count; ++i) {
    units[i] = static_cast<char16_t>(~static_cast<char16_t>(units[i] ^ key[i % key.size()]));
  }
}

CString EncodePassword(const CString& text, std::u16string_view key) {
  char16_t buffer[kJobPasswordBufferUnits] = {};
  const size_t length = std::min<size_t>(text.str().size(), kJobPasswordMaxChars);
  std::copy_n(text.str().data(), length, buffer);
  // The padding is scrambled as well, so an empty password also gives 96 characters. The 34-unit
  // limit leaves at least one zero unit to end the text.
  ScramblePassword(buffer, kJobPasswordBufferUnits, key);
  unsigned char bytes[kJobPasswordBufferUnits * 2];
  for (int i = 0; i < kJobPasswordBufferUnits; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(buffer[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(buffer[i] >> 8);
  }
  std::fill(std::begin(buffer), std::end(buffer), u'\0');
  CString stored(Base64Encode(bytes, sizeof bytes));
  std::fill(std::begin(bytes), std::end(bytes), 0);
  return stored;
}

// The temporary key lives until the end of the full expression, so the view stays valid during the
// call.
CString EncodePassword(const CString& text) { return EncodePassword(text, JobPasswordKey().str()); }

CString DecodePassword(const CString& stored, std::u16string_view key) {
  if (stored.IsEmpty()) return CString();
  std::vector<unsigned char> bytes = Base64Decode(stored.str());
  // An odd last byte is dropped by the division, so the loop never reads past the end.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  UnscramblePassword(units.data(), units.size(), key);
  const size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return CString(std::move(units));
}

CString DecodePassword(const CString& stored) {
  if (stored.IsEmpty()) return CString();
  return DecodePassword(stored, JobPasswordKey().str());
}
