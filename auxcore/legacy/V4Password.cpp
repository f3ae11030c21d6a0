// The password check of version-4 sets: the set stores the uppercase
// hexadecimal SHA-256 digest of the password's ANSI bytes; the typed password
// matches when its digest text equals the whole stored text. The comparison
// takes the same time wherever the texts differ.
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/legacy/V4Records.h"

#include <cryptopp/sha.h>

#include <array>
#include <string>

namespace {

// The ANSI form of a password is held in a 100-byte buffer with its NUL.
constexpr size_t kMaxPasswordBytes = 99;

}  // namespace

int VerifyVersion4Password(const CString& storedText, const CString& typedPassword) {
  const std::string typed = V4Ansi(typedPassword);
  if (typed.size() > kMaxPasswordBytes) return 1;
  std::array<BYTE, CryptoPP::SHA256::DIGESTSIZE> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const BYTE*>(typed.data()), typed.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (BYTE b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  const std::string stored = V4Ansi(storedText);
  if (stored.size() != text.size()) return 1;
  // No early exit: the first difference decides the sign, every byte is read.
  int result = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int diff = static_cast<int>(static_cast<unsigned char>(stored[i])) - static_cast<unsigned char>(text[i]);
    const int sign = (diff > 0) - (diff < 0);
    const int undecided = (result == 0);
    result += undecided * sign;
  }
  return result;
}
