// Which peer may send which code to the command port.
#include "vaultsvc/PeerRule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "common/RemoteTransfer.h"

#include <string>

namespace {

// Checks the rules that decide who may use the command port, with made-up addresses, user ids and
// clock values instead of sockets. JudgePeer comes first, weighing a code and an address against
// the configured lists; JudgeRemoteAgent then weighs an agent's offer against the job's own
// credentials. CGuessDelay is stateful: a try opened by BeginTry is closed by EndTry, and the
// tests advance the time themselves. The last test covers the encoding that carries a restore's
// password. Addresses are in host byte order throughout, hence the ntohl here.
std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

// One row of the JudgePeer table: a code arriving from an address, and the verdict expected for
// it.
struct PeerCase {
  DWORD code;
  const char* peer;
  PeerVerdict verdict;
};

TEST(PeerRuleTest, JobCodesOnlyFromListedPeersRemoteCodesOnlyFromListedAgents) {
  PeerLists lists;
  // The two lists share no address, so a verdict that consulted the wrong list would show up in
  // the table below.
  lists.remoteAgents = {Ip("10.0.0.5"), Ip("192.168.7.20")};
  lists.jobPeers = {Ip("127.0.0.1"), Ip("10.0.0.9")};
  constexpr PeerVerdict kRefuse = PeerVerdict::kRefuse;
  constexpr PeerVerdict kServe = PeerVerdict::kServe;
  constexpr PeerVerdict kAdmin = PeerVerdict::kServeAdministrator;
  const PeerCase cases[] = {
      // A listed loopback address still has to show an administrator's socket.
      {613, "127.0.0.1", kAdmin},   {612, "127.0.0.1", kAdmin},    {621, "127.0.0.1", kAdmin},
      {620, "127.0.0.1", kAdmin},   {621, "127.9.8.7", kRefuse},   {613, "127.0.0.2", kRefuse},
      {614, "10.0.0.9", kServe},    {613, "10.0.0.5", kRefuse},    {621, "192.168.7.20", kRefuse},
      {612, "10.0.0.6", kRefuse},   {203, "10.0.0.5", kServe},     {204, "192.168.7.20", kServe},
      {203, "127.0.0.1", kRefuse},  {204, "10.0.0.9", kRefuse},    {203, "0.0.0.0", kRefuse},
      {999, "127.0.0.1", kRefuse},  {611, "127.0.0.1", kRefuse},   {622, "127.0.0.1", kRefuse},
      {0, "10.0.0.5", kRefuse},
  };
  for (const PeerCase& c : cases)
    EXPECT_EQ(JudgePeer(c.code, Ip(c.peer), lists), c.verdict) << c.code << " from " << c.peer;
}

TEST(PeerRuleTest, NothingConfiguredServesNoCodeOverTcp) {
  for (const char* peer : {"127.0.0.1", "10.0.0.5"})
    for (DWORD code : {203u, 204u, 612u, 613u, 614u, 621u})
      EXPECT_EQ(JudgePeer(code, Ip(peer), PeerLists{}), PeerVerdict::kRefuse) << code << " from " << peer;
}

TEST(PeerRuleTest, AddressListSkipsWhatIsNotAnAddress) {
  EXPECT_EQ(ParseAddressList(u" 10.0.0.5, 192.168.7.20;bogus 127.1 ;;300.1.1.1 127.0.0.1 "),
            (std::vector<std::uint32_t>{Ip("10.0.0.5"), Ip("192.168.7.20"), Ip("127.0.0.1")}));
  EXPECT_TRUE(ParseAddressList(u"").empty());
}

TEST(PeerRuleTest, ListensOnLoopbackUnlessAnAgentIsElsewhere) {
  // One address outside loopback, in either list, is enough to widen the listener to all
  // interfaces; JudgePeer then has to turn away the unlisted peers that can reach it.
  EXPECT_EQ(ListenAddressFor({}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({{Ip("127.0.0.1")}, {Ip("127.0.0.1")}}), static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(ListenAddressFor({{Ip("127.0.0.1"), Ip("10.0.0.5")}, {}}), static_cast<std::uint32_t>(INADDR_ANY));
  EXPECT_EQ(ListenAddressFor({{}, {Ip("10.0.0.9")}}), static_cast<std::uint32_t>(INADDR_ANY));
}

// One row of the JudgeRemoteAgent tables. An unset uid means the socket's owner is not known,
// which is normal for another computer but a refusal on loopback. A verdict of 0 lets the agent go
// on; other values are refusal reasons.
struct AgentCase {
  const char* name;
  DWORD code;
  const char* peer;
  std::optional<uid_t> uid;
  const char16_t* password;
  const char16_t* destination;
  DWORD verdict;
};

TEST(RemoteAgentRuleTest, AnAgentIsServedOnlyWithTheJobsHostPasswordDestinationAndOnLoopbackAsRootOrItsOwner) {
  RemoteJobCredentials job;
  job.password = u"c2VjcmV0";
  job.destination = u"C:\\dest\\Remote.QBS";
  job.hosts = {Ip("127.0.0.1"), Ip("10.0.0.5")};
  job.owner = 1234;
  // The rows also fix the order of the checks: another local user with a wrong password gets
  // kRefusedWrongUser, so the answer does not tell him whether the password was right. The
  // destination is compared without regard to case, as the first row shows, and the restore rows
  // pass without naming one.
  const AgentCase cases[] = {
      {"backup from the host", 203, "10.0.0.5", std::nullopt, u"c2VjcmV0", u"c:\\DEST\\remote.qbs", 0},
      {"backup from loopback as root", 203, "127.0.0.1", 0, u"c2VjcmV0", u"C:\\dest\\Remote.QBS", 0},
      {"backup from loopback as the owner", 203, "127.0.0.1", 1234, u"c2VjcmV0", u"C:\\dest\\Remote.QBS", 0},
      {"backup from loopback as another user", 203, "127.0.0.1", 4321, u"c2VjcmV0", u"C:\\dest\\Remote.QBS",
       kRefusedWrongUser},
      {"backup from loopback as another user, wrong password", 203, "127.0.0.1", 4321, u"x", u"C:\\dest\\Remote.QBS",
       kRefusedWrongUser},
      {"backup of an unknown socket owner", 203, "127.0.0.1", std::nullopt, u"c2VjcmV0", u"C:\\dest\\Remote.QBS",
       kRefusedWrongUser},
      {"backup with a wrong password", 203, "10.0.0.5", std::nullopt, u"c2VjcmV1", u"C:\\dest\\Remote.QBS",
       kRefusedWrongPassword},
      {"backup without a password", 203, "10.0.0.5", std::nullopt, u"", u"C:\\dest\\Remote.QBS", kRefusedWrongPassword},
      {"backup to another place", 203, "10.0.0.5", std::nullopt, u"c2VjcmV0", u"C:\\x.QBS", kRefusedOtherDestination},
      {"backup from no source host", 203, "10.0.0.6", std::nullopt, u"c2VjcmV0", u"C:\\dest\\Remote.QBS",
       kRefusedNotASourceHost},
      {"restore from the host", 204, "10.0.0.5", std::nullopt, u"c2VjcmV0", u"", 0},
      {"restore as root", 204, "127.0.0.1", 0, u"c2VjcmV0", u"", 0},
      {"restore as the owner", 204, "127.0.0.1", 1234, u"c2VjcmV0", u"", 0},
      {"restore as another user", 204, "127.0.0.1", 4321, u"c2VjcmV0", u"", kRefusedWrongUser},
      {"restore of an unknown socket owner", 204, "127.0.0.1", std::nullopt, u"c2VjcmV0", u"", kRefusedWrongUser},
      {"restore as root without the password", 204, "127.0.0.1", 0, u"", u"", kRefusedWrongPassword},
      {"restore as the owner with a longer password", 204, "127.0.0.1", 1234, u"c2VjcmV0x", u"",
       kRefusedWrongPassword},
  };
  for (const AgentCase& c : cases) {
    RemoteOffer offer;
    offer.code = c.code;
    offer.peer = Ip(c.peer);
    offer.uid = c.uid;
    offer.password = c.password;
    offer.destination = c.destination;
    EXPECT_EQ(JudgeRemoteAgent(offer, job), c.verdict) << c.name;
  }
  // A job without a recorded owner: its local restore is root's alone, or
  // the service's own user's when it does not run as root.
  job.owner.reset();
  // This offer is reused to the end of the test, with one or two fields changed at a time, so each
  // new verdict comes from the field just set.
  RemoteOffer offer;
  offer.code = 204;
  offer.peer = Ip("127.0.0.1");
  offer.uid = 1234;
  offer.password = u"c2VjcmV0";
  EXPECT_EQ(JudgeRemoteAgent(offer, job), static_cast<DWORD>(kRefusedWrongUser));
  offer.uid = 0;
  EXPECT_EQ(JudgeRemoteAgent(offer, job), 0u);
  // The service's own user now passes for a job without an owner, while uid 1234 is still refused
  // further down.
  offer.serviceUid = 1500;
  offer.uid = 1500;
  EXPECT_EQ(JudgeRemoteAgent(offer, job), 0u);
  offer.code = 203;
  offer.destination = u"C:\\dest\\Remote.QBS";
  EXPECT_EQ(JudgeRemoteAgent(offer, job), 0u);
  offer.uid = 1234;
  EXPECT_EQ(JudgeRemoteAgent(offer, job), static_cast<DWORD>(kRefusedWrongUser));
}

TEST(RemoteAgentRuleTest, WrongPasswordsDelayTheGuessersNextTriesMoreEachTimeAndNobodyElses) {
  CGuessDelay delay;
  // A key joins the address with the socket's owner, so two users on the same loopback address are
  // counted apart.
  const std::uint64_t guesser = CGuessDelay::PeerKey(Ip("127.0.0.1"), 4321);
  const std::uint64_t owner = CGuessDelay::PeerKey(Ip("127.0.0.1"), 1234);
  const std::uint64_t remote = CGuessDelay::PeerKey(Ip("10.0.0.5"), std::nullopt);
  EXPECT_NE(guesser, owner);
  EXPECT_NE(guesser, remote);
  std::int64_t now = 1000000;
  // An agent's connections are checked side by side, and a few mistakes
  // cost nothing.
  ASSERT_TRUE(delay.BeginTry(guesser, 7, now));
  ASSERT_TRUE(delay.BeginTry(guesser, 7, now));
  // The last two arguments tell how the try ended: true, false is a wrong password, false, true a
  // right one, and false, false a try that settled nothing and is not counted.
  delay.EndTry(guesser, 7, now, false, true);
  delay.EndTry(guesser, 7, now, false, true);
  EXPECT_EQ(delay.Records(), 0u);
  // Stops one short of kFreeTries, so that the first failure in the next loop is the one that
  // starts a delay.
  for (int i = 0; i < CGuessDelay::kFreeTries - 1; ++i) {
    ASSERT_TRUE(delay.BeginTry(guesser, 7, now));
    delay.EndTry(guesser, 7, now, true, false);
  }
  std::int64_t previous = 0;
  // Here failures is the count once the round's EndTry has run. The round for kFreeTries therefore
  // still begins undelayed, and later rounds begin exactly when the previous delay runs out.
  for (int failures = CGuessDelay::kFreeTries; failures < CGuessDelay::kFreeTries + 12; ++failures) {
    ASSERT_TRUE(delay.BeginTry(guesser, 7, now)) << failures;
    // Once delayed, one try is checked at a time.
    if (failures > CGuessDelay::kFreeTries) {
      EXPECT_FALSE(delay.BeginTry(guesser, 7, now)) << failures;
    }
    delay.EndTry(guesser, 7, now, true, false);
    const std::int64_t wait = CGuessDelay::DelayAfter(failures);
    EXPECT_GE(wait, previous) << failures;
    EXPECT_LE(wait, CGuessDelay::kLongestDelayMs);
    // The delay must grow strictly until it reaches kLongestDelayMs; from there on it may only
    // stay equal.
    if (previous < CGuessDelay::kLongestDelayMs) {
      EXPECT_GT(wait, previous) << failures;
    }
    previous = wait;
    // One millisecond before the end the peer is still held; the next round's BeginTry, at exactly
    // now + wait, must succeed.
    EXPECT_FALSE(delay.BeginTry(guesser, 7, now + wait - 1)) << failures;
    // Others, and the guesser at another job, are not held.
    ASSERT_TRUE(delay.BeginTry(owner, 7, now));
    delay.EndTry(owner, 7, now, false, true);
    ASSERT_TRUE(delay.BeginTry(remote, 7, now));
    delay.EndTry(remote, 7, now, false, false);
    ASSERT_TRUE(delay.BeginTry(guesser, 8, now));
    delay.EndTry(guesser, 8, now, false, true);
    now += wait;
  }
  EXPECT_EQ(previous, CGuessDelay::kLongestDelayMs);
  // The one record left is the guesser's at job 7; the tries of the owner, the remote peer and the
  // guesser at job 8 left none behind.
  EXPECT_EQ(delay.Records(), 1u);
  // The right password clears the count.
  ASSERT_TRUE(delay.BeginTry(guesser, 7, now));
  delay.EndTry(guesser, 7, now, false, true);
  ASSERT_TRUE(delay.BeginTry(guesser, 7, now));
  delay.EndTry(guesser, 7, now, true, false);
  // A single wrong try is free again. Had the old count survived the right password, this BeginTry
  // would be refused.
  EXPECT_TRUE(delay.BeginTry(guesser, 7, now));
  delay.EndTry(guesser, 7, now, false, false);
}

// A restore job without a password (as the desktop writes them): the set's
// password decides, which the engine reads; here only what the service can
// tell is refused, and an agent of another computer that gives no password
// is refused whatever the set holds.
TEST(RemoteAgentRuleTest, ARestoreJobWithoutAPasswordIsLeftToTheSetButNeverServesAnAnonymousAgentOfAnotherComputer) {
  RemoteJobCredentials job;
  job.hosts = {Ip("127.0.0.1"), Ip("10.0.0.5")};
  job.owner = 1234;
  // With no job password to compare, a given one is passed on unjudged. The source host check
  // still comes before the password check, as the third row shows, and on loopback the socket's
  // owner decides whether or not a password was sent.
  const AgentCase cases[] = {
      {"no password from the host", 204, "10.0.0.5", std::nullopt, u"", u"", kRefusedNoPassword},
      {"a password from the host", 204, "10.0.0.5", std::nullopt, u"c2VjcmV0", u"", 0},
      {"no password from no source host", 204, "10.0.0.6", std::nullopt, u"", u"", kRefusedNotASourceHost},
      {"no password as root on loopback", 204, "127.0.0.1", 0, u"", u"", 0},
      {"no password as the owner on loopback", 204, "127.0.0.1", 1234, u"", u"", 0},
      {"no password as another user on loopback", 204, "127.0.0.1", 4321, u"", u"", kRefusedWrongUser},
      {"a password as another user on loopback", 204, "127.0.0.1", 4321, u"c2VjcmV0", u"", kRefusedWrongUser},
  };
  for (const AgentCase& c : cases) {
    RemoteOffer offer;
    offer.code = c.code;
    offer.peer = Ip(c.peer);
    offer.uid = c.uid;
    offer.password = c.password;
    offer.destination = c.destination;
    EXPECT_EQ(JudgeRemoteAgent(offer, job), c.verdict) << c.name;
  }
}

// An agent host's address is shared by its agents and its other users: a
// guesser there must not shut the agents out. Its tries are all checked, the
// right password goes through, and only the wrong ones count and wait.
TEST(RemoteAgentRuleTest, AnAddressIsCheckedWhileDelayedAndOnlyItsWrongTriesCount) {
  CGuessDelay delay;
  const std::uint64_t host = CGuessDelay::PeerKey(Ip("10.0.0.5"), std::nullopt);
  // IsLocalUser separates the two treatments: a delayed local user is refused by BeginTry, while a
  // bare address is let through and merely reported as delayed.
  EXPECT_FALSE(CGuessDelay::IsLocalUser(host));
  EXPECT_TRUE(CGuessDelay::IsLocalUser(CGuessDelay::PeerKey(Ip("127.0.0.1"), 0)));
  std::int64_t now = 1000000;
  bool delayed = true;
  // Each of these tries begins with fewer than kFreeTries failures on record, so none is flagged;
  // the last one's failure starts the delay.
  for (int i = 0; i < CGuessDelay::kFreeTries; ++i) {
    ASSERT_TRUE(delay.BeginTry(host, 7, now, &delayed));
    EXPECT_FALSE(delayed) << i;
    delay.EndTry(host, 7, now, true, false);
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A guess and the agent's right password at once, both checked.
    bool guessDelayed = false, agentDelayed = false;
    // Both tries are open together on purpose. A local user's second try would be refused here,
    // but behind a shared address it may be the real agent.
    ASSERT_TRUE(delay.BeginTry(host, 7, now, &guessDelayed));
    ASSERT_TRUE(delay.BeginTry(host, 7, now, &agentDelayed));
    EXPECT_TRUE(guessDelayed);
    EXPECT_TRUE(agentDelayed);
    // Ending the right try first would expose a count cleared too early: the next round's tries
    // would then no longer be flagged as delayed.
    delay.EndTry(host, 7, now, false, true);  // served
    delay.EndTry(host, 7, now, true, false);  // wrong: the delay runs on
    now += 100;
  }
  // The right password did not clear the guesser's count while it was delayed.
  ASSERT_TRUE(delay.BeginTry(host, 7, now, &delayed));
  EXPECT_TRUE(delayed);
  delay.EndTry(host, 7, now, false, false);
  // Another job of the host is not held.
  ASSERT_TRUE(delay.BeginTry(host, 8, now, &delayed));
  EXPECT_FALSE(delayed);
  delay.EndTry(host, 8, now, false, true);
  // Once the delay is over, a right password clears the count.
  now += CGuessDelay::kLongestDelayMs;
  // The last wrong try lies a full kLongestDelayMs and 100 ms back, so the delay is over however
  // far it had grown.
  ASSERT_TRUE(delay.BeginTry(host, 7, now, &delayed));
  EXPECT_FALSE(delayed);
  delay.EndTry(host, 7, now, false, true);
  EXPECT_EQ(delay.Records(), 0u);
}

TEST(RemoteAgentRuleTest, ARestoreRequestCarriesTheJobPasswordAndAnOldOneReadsAsNone) {
  DWORD id = 0;
  CString password;
  const std::vector<BYTE> request = EncodeRestoreRequest(141, u"c2VjcmV0");
  // Six bytes of header, starting with the four-byte id, then 18 bytes for the password: eight
  // UTF-16 units take 16, and one more unit follows.
  ASSERT_EQ(request.size(), 6u + 18u);
  ASSERT_TRUE(DecodeRestoreRequest(request.data(), request.size(), &id, &password));
  EXPECT_EQ(id, 141u);
  EXPECT_EQ(password, CString(u"c2VjcmV0"));
  // The earlier form is the bare id. The password variable still holds the text decoded above, so
  // finding it empty shows that the decoder resets it.
  const BYTE old[4] = {141, 0, 0, 0};
  ASSERT_TRUE(DecodeRestoreRequest(old, sizeof old, &id, &password));
  EXPECT_TRUE(password.IsEmpty());
  // A count that runs past the payload is cut at its end.
  std::vector<BYTE> cut = request;
  cut.resize(10);
  ASSERT_TRUE(DecodeRestoreRequest(cut.data(), cut.size(), &id, &password));
  // Ten bytes less the six of the header leave four, which is two UTF-16 units.
  EXPECT_EQ(password, CString(u"c2"));
  // Three bytes cannot hold the id, so this fails outright, unlike a password that is cut short.
  EXPECT_FALSE(DecodeRestoreRequest(old, 3, &id, &password));
  const std::vector<BYTE> none = EncodeRestoreRequest(9, CString());
  ASSERT_TRUE(DecodeRestoreRequest(none.data(), none.size(), &id, &password));
  EXPECT_EQ(id, 9u);
  EXPECT_TRUE(password.IsEmpty());
}

}  // namespace
