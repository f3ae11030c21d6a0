#include "imgcore/Md5.h"

#include <cstring>
#include <system_error>

namespace {

inline DWORD Rotate(DWORD x, int n) { return (x << n) | (x >> (32 - n)); }

inline DWORD F(DWORD b, DWORD c, DWORD d) { return d ^ (b & (c ^ d)); }
inline DWORD G(DWORD b, DWORD c, DWORD d) { return (b & d) + (c & ~d); }
inline DWORD H(DWORD b, DWORD c, DWORD d) { return b ^ c ^ d; }
inline DWORD I(DWORD b, DWORD c, DWORD d) { return c ^ (b | ~d); }

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s), with a + x + t
// summed first: only f waits for the step before.
template <DWORD (*Round)(DWORD, DWORD, DWORD)>
inline void Step(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD t, int s) {
  const DWORD early = a + x + t;
  a = b + Rotate(early + Round(b, c, d), s);
}

}  // namespace

// Written out step by step: a loop over the 64 steps with the round chosen
// inside it ran at a third of this speed, and the digests of every used
// cluster are most of an image's work.
void MD5Transform(DWORD state[4], const BYTE block[64]) {
  DWORD x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<DWORD>(block[4 * i]) | (static_cast<DWORD>(block[4 * i + 1]) << 8) |
           (static_cast<DWORD>(block[4 * i + 2]) << 16) | (static_cast<DWORD>(block[4 * i + 3]) << 24);
  }
  DWORD a = state[0], b = state[1], c = state[2], d = state[3];
  // Four steps of a round, rotating the roles of a, b, c and d.
#define KPL_MD5_FOUR(R, k0, k1, k2, k3, t0, t1, t2, t3, s0, s1, s2, s3) \
  Step<R>(a, b, c, d, x[k0], t0, s0);                                 \
  Step<R>(d, a, b, c, x[k1], t1, s1);                                 \
  Step<R>(c, d, a, b, x[k2], t2, s2);                                 \
  Step<R>(b, c, d, a, x[k3], t3, s3)
  KPL_MD5_FOUR(F, 0, 1, 2, 3, 0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 4, 5, 6, 7, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 8, 9, 10, 11, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 7, 12, 17, 22);
  KPL_MD5_FOUR(F, 12, 13, 14, 15, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 7, 12, 17, 22);
  KPL_MD5_FOUR(G, 1, 6, 11, 0, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 5, 10, 15, 4, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 9, 14, 3, 8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 5, 9, 14, 20);
  KPL_MD5_FOUR(G, 13, 2, 7, 12, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 5, 9, 14, 20);
  KPL_MD5_FOUR(H, 5, 8, 11, 14, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 1, 4, 7, 10, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 13, 0, 3, 6, 0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 4, 11, 16, 23);
  KPL_MD5_FOUR(H, 9, 12, 15, 2, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 4, 11, 16, 23);
  KPL_MD5_FOUR(I, 0, 7, 14, 5, 0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 12, 3, 10, 1, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 8, 15, 6, 13, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 6, 10, 15, 21);
  KPL_MD5_FOUR(I, 4, 11, 2, 9, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391, 6, 10, 15, 21);
#undef KPL_MD5_FOUR
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bits = 0;
}

void MD5Update(MD5Context* context, const void* input, std::size_t length) {
  const BYTE* in = static_cast<const BYTE*>(input);
  std::size_t have = static_cast<std::size_t>((context->bits >> 3) & 63);
  context->bits += static_cast<ULONGLONG>(length) << 3;
  if (have > 0) {
    const std::size_t take = length < 64 - have ? length : 64 - have;
    std::memcpy(context->buffer + have, in, take);
    have += take;
    in += take;
    length -= take;
    if (have < 64) return;
    MD5Transform(context->state, context->buffer);
  }
  for (; length >= 64; in += 64, length -= 64) MD5Transform(context->state, in);
  std::memcpy(context->buffer, in, length);
}

void MD5Final(BYTE digest[16], MD5Context* context) {
  const ULONGLONG bits = context->bits;
  BYTE padding[72] = {0x80};
  const std::size_t have = static_cast<std::size_t>((bits >> 3) & 63);
  const std::size_t pad = have < 56 ? 56 - have : 120 - have;
  MD5Update(context, padding, pad);
  BYTE length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<BYTE>(bits >> (8 * i));
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<BYTE>(context->state[i] >> (8 * j));
  }
  volatile BYTE* wipe = reinterpret_cast<volatile BYTE*>(context);
  for (std::size_t i = 0; i < sizeof *context; ++i) wipe[i] = 0;
}

void MD5Digest(const void* input, std::size_t length, BYTE digest[16]) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, input, length);
  MD5Final(digest, &context);
}

CPieceDigester::CPieceDigester() {
  // Without a helper thread the calling thread digests every piece.
  try {
    m_helper = std::thread([this] { Help(); });
  } catch (const std::system_error&) {
  }
}

CPieceDigester::~CPieceDigester() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_helper.joinable()) m_helper.join();
}

void CPieceDigester::Work() {
  for (;;) {
    const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= m_count) return;
    MD5Digest(m_data + i * m_pieceBytes, m_pieceBytes, m_digests + 16 * i);
  }
}

void CPieceDigester::Help() {
  unsigned seen = 0;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || (m_open && m_round != seen); });
    if (m_stop) return;
    seen = m_round;
    ++m_inside;
    lock.unlock();
    Work();
    lock.lock();
    --m_inside;
    m_done.notify_all();
  }
}

void CPieceDigester::Digest(const BYTE* data, std::size_t pieceBytes, std::size_t count, BYTE* digests,
                            const std::function<void()>& alongside) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_data = data;
    m_pieceBytes = pieceBytes;
    m_count = count;
    m_digests = digests;
    m_next.store(0, std::memory_order_relaxed);
    ++m_round;
    m_open = true;
  }
  m_wake.notify_all();
  if (alongside) alongside();
  Work();
  // A helper that has not started by now finds nothing left: it is not
  // waited for.
  std::unique_lock<std::mutex> lock(m_lock);
  m_open = false;
  m_done.wait(lock, [&] { return m_inside == 0; });
}
