#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace crypto {
namespace {

std::string Hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out += {kHex[c >> 4], kHex[c & 0xF]};
  return out;
}

// RFC 4231 test cases 2 and 6 (a key longer than the block).
const std::string kJefe = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
const std::string kLong = "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54";
const std::string kLongData = "Test Using Larger Than Block-Size Key - Hash Key First";

// Keys used in turn on one thread, and on several threads at once, give
// the same MACs as on their own: a thread's context never signs under the
// key of another.
TEST(HmacSha256Key, KeysInTurnAndThreadsAtOnce) {
  HmacSha256Key jefe("Jefe");
  auto big = std::make_unique<HmacSha256Key>(std::string(131, '\xaa'));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Hex(jefe.Sum("what do ya want for nothing?")), kJefe);
    EXPECT_EQ(Hex(big->Sum(kLongData)), kLong);
  }
  // A key made where one was destroyed is still a different key.
  big.reset();
  HmacSha256Key other("Jefe2");
  EXPECT_NE(Hex(other.Sum("what do ya want for nothing?")), kJefe);
  EXPECT_EQ(Hex(jefe.Sum("what do ya want for nothing?")), kJefe);

  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      HmacSha256Key own(std::string(131, '\xaa'));
      for (int i = 0; i < 200; ++i) {
        if (Hex(jefe.Sum("what do ya want for nothing?")) != kJefe) ++wrong[t];
        if (Hex(own.Sum(kLongData)) != kLong) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace crypto
