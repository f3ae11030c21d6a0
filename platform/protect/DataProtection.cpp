/*
 * Seals and opens byte strings with AES in GCM mode under a key read from the user's key file.
 * ProtectData and UnprotectData both get the key from LoadOrMakeKey, which holds g_keyLock while
 * it reads the file, and only the sealing side allows it to create a missing one. Both then feed
 * the version byte and the nonce as authenticated data before the text, in the same order, and
 * hand over their result only once the cipher has finished.
 */
#include "platform/protect/DataProtection.h"

#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/registry/Registry.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace platform {

namespace {

// These sizes fix the stored form: sealed data is 1 + 12 + 16 = 29 bytes longer than its text.
// Changing one makes existing keys or sealed data unreadable.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr unsigned char kVersion = 1;

std::mutex g_keyLock;  // one process makes the key once

// Accepts a file of exactly kKeyBytes. The buffer has one byte more, so a longer file ends the
// loop with a total of 33 and is refused instead of being cut to a valid-looking key. `key` is set
// only on success.
DWORD ReadKey(const std::string& path, std::string& key) {
  FileHandle file = CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return GetLastError();
  char buffer[kKeyBytes + 1];
  DWORD got = 0, total = 0;
  while (total < sizeof buffer) {
    if (!ReadFile(file, buffer + total, sizeof buffer - total, &got)) return GetLastError();
    if (got == 0) break;
    total += got;
  }
  if (total != kKeyBytes) return ERROR_INVALID_DATA;
  key.assign(buffer, kKeyBytes);
  return ERROR_SUCCESS;
}

DWORD LoadOrMakeKey(bool make, std::string& key) {
  const std::string path = DataProtectionKeyPath();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  std::lock_guard<std::mutex> lock(g_keyLock);
  DWORD rc = ReadKey(path, key);
  // Only a missing file leads on to making a key. Any other outcome returns here, including a file
  // of the wrong size, so an existing key file is never replaced by a new one.
  if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
  if (!make) return rc;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!CreateDirectoryTreeLinux(folder)) return GetLastError();
  ::chmod(folder.c_str(), 0700);
  std::string fresh(kKeyBytes, '\0');
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(fresh.data()), fresh.size());
  // Written whole under a temporary name with mode 0600 and moved into
  // place only where no key is yet: when another process made one
  // meanwhile, its key wins and this one is dropped, so that nothing is
  // ever sealed under a key that is then replaced.
  const std::string temp = path + ".new." + std::to_string(::getpid());
  // The process id keeps the temporary names of two processes apart; threads of one process are
  // kept apart by g_keyLock.
  if (DWORD w = ReplaceFileLinux(temp, fresh, 0600)) return w;
  if (!MoveFileLinux(temp, path, 0)) {
    const DWORD moved = GetLastError();
    DeleteFileLinux(temp);
    if (moved != ERROR_ALREADY_EXISTS && moved != ERROR_FILE_EXISTS) return moved;
  }
  // Read back from the file instead of returning `fresh`, because the key in place may be the one
  // another process made.
  return ReadKey(path, key);
}

}  // namespace

std::string DataProtectionKeyPath() {
  const std::string config = UserConfigFolder();
  return config.empty() ? std::string() : config + "/protect.key";
}

DWORD ProtectData(std::string_view plain, std::string& sealed) {
  std::string key;
  if (DWORD rc = LoadOrMakeKey(true, key)) return rc;
  try {
    CryptoPP::AutoSeededRandomPool rng;
    unsigned char nonce[kNonceBytes];
    rng.GenerateBlock(nonce, sizeof nonce);
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), nonce, sizeof nonce);
    std::string out;
    // The filter owns the sink and deletes it. The false keeps the authenticated data out of the
    // output, so `out` holds only cipher text and tag, and the version and nonce are put in front
    // by hand below.
    CryptoPP::AuthenticatedEncryptionFilter filter(enc, new CryptoPP::StringSink(out), false, kTagBytes);
    filter.ChannelPut(CryptoPP::AAD_CHANNEL, &kVersion, 1);
    filter.ChannelPut(CryptoPP::AAD_CHANNEL, nonce, sizeof nonce);
    filter.ChannelMessageEnd(CryptoPP::AAD_CHANNEL);
    filter.ChannelPut(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    filter.ChannelMessageEnd(CryptoPP::DEFAULT_CHANNEL);
    std::string result;
    result.push_back(static_cast<char>(kVersion));
    result.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    result += out;
    sealed = std::move(result);
    return ERROR_SUCCESS;
  } catch (const CryptoPP::Exception&) {
    return ERROR_GEN_FAILURE;
  }
}

DWORD UnprotectData(std::string_view sealed, std::string& plain) {
  // The shortest valid input is 29 bytes, which is what an empty text seals to. The size test
  // comes first, so sealed[0] is read only when it exists.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kVersion)
    return ERROR_INVALID_DATA;
  std::string key;
  if (DWORD rc = LoadOrMakeKey(false, key)) return rc;
  try {
    const auto* nonce = reinterpret_cast<const CryptoPP::byte*>(sealed.data() + 1);
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), nonce, kNonceBytes);
    std::string out;
    // The default flags expect the tag at the end and make a mismatch throw, so damaged data or
    // another key ends in the catch below as ERROR_INVALID_DATA.
    CryptoPP::AuthenticatedDecryptionFilter filter(dec, new CryptoPP::StringSink(out),
                                                   CryptoPP::AuthenticatedDecryptionFilter::DEFAULT_FLAGS,
                                                   kTagBytes);
    filter.ChannelPut(CryptoPP::AAD_CHANNEL, &kVersion, 1);
    filter.ChannelPut(CryptoPP::AAD_CHANNEL, nonce, kNonceBytes);
    filter.ChannelMessageEnd(CryptoPP::AAD_CHANNEL);
    const std::string_view body = sealed.substr(1 + kNonceBytes);
    filter.ChannelPut(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size());
    filter.ChannelMessageEnd(CryptoPP::DEFAULT_CHANNEL);
    if (!filter.GetLastResult()) return ERROR_INVALID_DATA;
    // Assigned only after the tag has been checked, so the caller's `plain` keeps its old content
    // on every failure.
    plain = std::move(out);
    return ERROR_SUCCESS;
  } catch (const CryptoPP::Exception&) {
    return ERROR_INVALID_DATA;
  }
}

}  // namespace platform
