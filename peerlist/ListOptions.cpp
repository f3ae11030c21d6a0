/*
 * Turns the service's argument vector into typed settings held in one process-wide object, and
 * derives from them the limits applied to connections. Parse writes straight into the object's
 * fields, so whatever an argument does not mention keeps its default or earlier value. A mutex
 * guards creating and deleting the object but not access to its fields, so parsing has to be
 * finished before other threads read them. The two limit functions compute their answer at each
 * call, which makes the order of the related options irrelevant.
 */
#include "peerlist/ListOptions.h"

#include <arpa/inet.h>
#include <grp.h>

#include <ace/Get_Opt.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace peerlist {

namespace {

// Call with HolderLock held: the pointer inside is tested, filled and reset without any locking of
// its own.
std::unique_ptr<List_Options>& Holder() {
  static std::unique_ptr<List_Options> holder;
  return holder;
}
std::mutex& HolderLock() {
  static std::mutex lock;
  return lock;
}

// The whole text must be a decimal number no greater than max. errno is cleared first because
// strtoull sets it on overflow but does not reset it on success. The leading minus is refused
// because strtoull negates in unsigned arithmetic, so "-18446744073709551615" would come out as 1.
// The output is written even when the result is false.
bool Number(const char* text, unsigned long long max, unsigned long long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == 0 && value <= max && text[0] != '-';
}

}  // namespace

List_Options& List_Options::Instance() {
  std::lock_guard<std::mutex> guard(HolderLock());
  if (!Holder()) Holder() = std::make_unique<List_Options>();
  return *Holder();
}

// References obtained from Instance dangle after this; a later Instance call makes a new object
// with default values.
void List_Options::Delete() {
  std::lock_guard<std::mutex> guard(HolderLock());
  Holder().reset();
}

bool List_Options::Parse(int argc, char* argv[], std::string& error, bool& unknown) {
  unknown = false;
  // Starting at 1000 keeps these codes clear of the character values that the short options
  // return.
  enum { kConcurrency = 1000, kSpoolCap, kMaxConnections, kOperatorGroup, kAllow, kLogonIdle, kMaxPerAddress };
  // Long options take two dashes: with one, "-a" would be an ambiguous start of
  // "--address" and "--allow" and be dropped unreported.
  ACE_Get_Opt get(argc, argv, ACE_TEXT("p:i:b:a:"), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get.long_option(ACE_TEXT("port"), 'p', ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("idle"), 'i', ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("backup-program"), 'b', ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("address"), 'a', ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("concurrency"), kConcurrency, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("spool-cap"), kSpoolCap, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("max-connections"), kMaxConnections, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("operator-group"), kOperatorGroup, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("allow"), kAllow, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("logon-idle"), kLogonIdle, ACE_Get_Opt::ARG_REQUIRED);
  get.long_option(ACE_TEXT("max-per-address"), kMaxPerAddress, ACE_Get_Opt::ARG_REQUIRED);
  unsigned long long n = 0;
  // Options take effect one by one, so a failure leaves those before it applied.
  for (int c; (c = get()) != EOF;) {
    const char* arg = get.opt_arg();
    const std::string name = get.long_option() ? std::string("--") + get.long_option() : std::string("-") + char(c);
    auto bad = [&] {
      error = name;
      return false;
    };
    switch (c) {
      case 'p':
        if (!Number(arg, 65535, n)) return bad();
        port = static_cast<std::uint16_t>(n);
        break;
      case 'i':
        if (!Number(arg, 86400u * 365, n)) return bad();
        idle = static_cast<unsigned>(n);
        break;
      case 'b':
        backupProgram = std::string(arg ? arg : "");
        break;
      case 'a': {
        in_addr a{};
        if (!arg || ::inet_pton(AF_INET, arg, &a) != 1) return bad();
        address = arg;
        break;
      }
      case kConcurrency: {
        const std::string word = arg ? arg : "";
        if (word == "REACTIVE") concurrency = REACTIVE;
        else if (word == "THREAD") concurrency = THREAD;
        else if (word == "PROCESS") concurrency = PROCESS;
        else if (word == "THREAD_POOL") concurrency = THREAD_POOL;
        break;
      }
      case kSpoolCap:
        if (!Number(arg, 1ull << 40, n) || n == 0) return bad();
        spoolCap = n;
        break;
      case kMaxConnections:
        if (!Number(arg, 100000, n) || n == 0) return bad();
        maxConnections = static_cast<unsigned>(n);
        break;
      case kOperatorGroup: {
        operatorGroup = arg ? arg : "";
        // Cleared before the lookup, so that an empty or unresolvable name cannot leave the gid of
        // an earlier group in force.
        operatorGid.reset();
        if (operatorGroup.empty()) break;
        struct group entry {}, *found = nullptr;
        char buffer[16384];
        // An unknown group shows as a zero return with a null result, hence both tests.
        if (::getgrnam_r(operatorGroup.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return bad();
        operatorGid = found->gr_gid;
        break;
      }
      case kAllow: {
        in_addr a{};
        if (!arg || ::inet_pton(AF_INET, arg, &a) != 1) return bad();
        allowed.push_back(ntohl(a.s_addr));
        break;
      }
      case kLogonIdle:
        if (!Number(arg, 86400u * 365, n)) return bad();
        logonIdle = static_cast<unsigned>(n);
        break;
      case kMaxPerAddress:
        if (!Number(arg, 100000, n) || n == 0) return bad();
        maxPerAddress = static_cast<unsigned>(n);
        break;
      default: {
        // An option the service does not know (or one without its value)
        // would otherwise be dropped without a word, and the setting meant
        // by it never made.
        const std::string given = get.last_option() ? get.last_option() : "";
        // A single character is reported with one dash, a longer name with two.
        error = given.size() == 1 ? "-" + given : "--" + given;
        unknown = true;
        return false;
      }
    }
  }
  return true;
}

// An explicit setting wins; otherwise 64 connections give 16 per peer, and 3 give 1, since the
// division yields 0.
unsigned List_Options::PerAddressLimit() const {
  if (maxPerAddress) return *maxPerAddress;
  return maxConnections / 4 > 0 ? maxConnections / 4 : 1;
}

// Before logon the shorter non-zero limit applies: with idle 300 and logonIdle 60 the result is
// 60, then 300 once logged on. With idle unset it is 60, then 0.
unsigned List_Options::IdleLimit(bool loggedOn) const {
  const unsigned all = idle ? *idle : 0;
  if (loggedOn || logonIdle == 0) return all;
  return all > 0 && all < logonIdle ? all : logonIdle;
}

}  // namespace peerlist
