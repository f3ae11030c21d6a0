// The stored form of passwords in job files: the clear text in a zeroed
// 35-unit buffer, scrambled with the job-password key, base64 of its 70
// little-endian bytes (96 characters, no line breaks). Stateless; safe from
// any thread.
//
// The key is a machine setting, so that it is not a secret built into the
// programs: the REG_SZ value "JobPasswordKey" of the machine key
// "SOFTWARE\Morvane Holdwerks\Qvr Keepline 5", with kDefaultJobPasswordKey
// when the value is missing, empty or not text. Every program that reads or writes
// job passwords takes the key through JobPasswordKey(); changing the setting
// makes the passwords of existing job files decode differently.
#pragma once

#include "platform/core/String.h"

#include <cstddef>
#include <string_view>

inline constexpr char16_t kJobSettingsKey[] = u"SOFTWARE\\Morvane Holdwerks\\Qvr Keepline 5";
inline constexpr char16_t kJobPasswordKeyValue[] = u"JobPasswordKey";
inline constexpr char16_t kDefaultJobPasswordKey[] = u"Qk5m7TzR2wLp9VhX4c";
static_assert(sizeof(kDefaultJobPasswordKey) / sizeof(char16_t) - 1 == 18);

inline constexpr int kJobPasswordMaxChars = 34;
inline constexpr int kJobPasswordBufferUnits = 35;
inline constexpr int kStoredPasswordChars = 96;

// The key from the machine setting, or the default.
CString JobPasswordKey();

// unit[i] = (NOT unit[i]) XOR key[i mod length] and its inverse. An empty
// key stands for the default key.
void ScramblePassword(char16_t* units, size_t count, std::u16string_view key);
void UnscramblePassword(char16_t* units, size_t count, std::u16string_view key);

// The stored form of `text` (at most its first 34 characters).
CString EncodePassword(const CString& text, std::u16string_view key);
CString EncodePassword(const CString& text);
// The clear password of a stored form: characters outside the base64
// alphabet are skipped, as many units are taken as the text carries, and the
// password ends at the first zero unit. An empty text gives an empty
// password without reading the key.
CString DecodePassword(const CString& stored, std::u16string_view key);
CString DecodePassword(const CString& stored);
