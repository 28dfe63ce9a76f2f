/*
 * Checks the hashing, text encoding, UUID and random byte helpers, mostly against fixed expected
 * values. The same SHA-256 vectors serve the one-shot, streamed, moved and descriptor-based paths,
 * so all of them must agree on a digest. The decoders are tested both ways: what the encoders
 * write must come back unchanged, and malformed text must give nullopt and not a partial result.
 */
#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace zorv::crypto {
namespace {

// A view of the same memory, not a copy: the characters behind `s` must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `input` owns its text because one vector is built at run time; `digest` may be a view since it
// points at string literals.
struct Vector {
  std::string input;
  std::string_view digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(CryptoSha256, KnownVectorsOneShotAndStreamed) {
  for (const auto& v : kVectors) {
    // Only the first 20 characters, as one of the inputs is a million long.
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(hex(sha256(v.input)), v.digest);

    Sha256 hasher;
    // SHA-256 works on blocks of 64 bytes, and 333 is no multiple of that, so partial blocks are
    // carried from one update to the next. The million bytes split into 3003 pieces of 333 and a
    // last one of 1. For the empty input the loop does not run, and finish() is called without any
    // update.
    for (std::size_t i = 0; i < v.input.size(); i += 333) {
      hasher.update(std::string_view(v.input).substr(i, 333));
    }
    EXPECT_EQ(hex(hasher.finish()), v.digest);
    // finish() leaves the hasher ready for a new message.
    hasher.update(bytes(v.input));
    EXPECT_EQ(hex(hasher.finish()), v.digest);
  }
}

TEST(CryptoSha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update("ab");
  // The move happens in the middle of a message: "ab" is already in, "c" is added after the first
  // move, and the digest after the second must be that of "abc".
  Sha256 b(std::move(a));
  b.update("c");
  Sha256 c;
  c = std::move(b);
  EXPECT_EQ(hex(c.finish()), kVectors[1].digest);
}

TEST(CryptoSha256, FileStreamingAcrossBlockBoundaries) {
  test::TempDir dir;
  std::string data(3 * 4096 + 17, '\0');
  // Varied content, so that a block read twice, skipped or hashed out of order changes the digest;
  // a constant fill could hide a swap.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  // Sizes lie just below, at and above the 64-byte hash block and the 4096-byte read block, and
  // each is read with every block size, from one byte at a time to the whole file at once.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 8192, data.size()};
  const std::size_t blocks[] = {1, 64, 4096, 65536};
  for (std::size_t size : sizes) {
    auto content = data.substr(0, size);
    auto path = dir.write("f" + std::to_string(size), content);
    auto expected = sha256(content);
    for (std::size_t block : blocks) {
      SCOPED_TRACE(testing::Message() << "size " << size << " block " << block);
      auto digest = sha256_file(path, block);
      ASSERT_TRUE(digest) << digest.error().to_string();
      EXPECT_EQ(*digest, expected);
    }
  }

  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().to_string().find((dir / "missing").string()), std::string::npos);

  // A directory opens but cannot be read: the error names it.
  auto directory = sha256_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, std::errc::is_a_directory);
  EXPECT_NE(directory.error().to_string().find(dir.path().string()), std::string::npos);
}

TEST(CryptoSha256, FdHashesFromTheCurrentOffset) {
  test::TempDir dir;
  auto path = dir.write("f", "xxabc");
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Skips the "xx", leaving "abc" to be hashed. A helper that rewound the descriptor would give
  // another digest.
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  auto digest = sha256_fd(fd.get());
  ASSERT_TRUE(digest);
  EXPECT_EQ(hex(*digest), kVectors[1].digest);
}

TEST(CryptoHex, RoundTripAndInvalidInput) {
  std::string all;
  // Every byte value once, including zero and those above 127, which are negative where char is
  // signed.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto text = hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(from_hex(text), all);
  // Digits of either case are read, though hex() writes lower case.
  EXPECT_EQ(from_hex("DEADbeef"), "\xde\xad\xbe\xef");
  // Empty text is valid and decodes to an empty string, which is distinct from the nullopt for bad
  // input.
  EXPECT_EQ(from_hex(""), "");
  for (std::string_view bad : {"abc", "0g", "zz", " 00", "0x00"}) {
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  }
}

TEST(CryptoBase64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain;
    std::string_view std;
    std::string_view url;
  };
  // The last two rows reach the two characters in which the alphabets differ. The bits of fb ff bf
  // split into the six-bit groups 62, 63, 62, 63, written "+/+/" in one alphabet and "-_-_" in the
  // other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.std));
    EXPECT_EQ(base64(bytes(c.plain)), c.std);
    EXPECT_EQ(base64url(bytes(c.plain)), c.url);
    EXPECT_EQ(from_base64(c.std), c.plain);
    EXPECT_EQ(from_base64url(c.url), c.plain);
    // Padding is optional on input.
    std::string unpadded(c.std.substr(0, c.std.find('=')));
    EXPECT_EQ(from_base64(unpadded), c.plain);
    // Fills up to a multiple of four: "Zg" gets two signs, "Zm8" one and "Zm9v" none.
    std::string padded(c.url);
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(from_base64url(padded), c.plain);
  }
}

TEST(CryptoBase64, RefusesMalformedInput) {
  // For the unused bits: "Zh" carries 12 bits for one byte, and 'h' is 33, or 100001, whose low
  // four bits must be zero but end in 1. In "Zm9" the '9' is 61, or 111101, and its low two bits
  // are not zero either.
  const std::string_view bad[] = {
      "Z",         // one character cannot hold a byte
      "Zg=",       // incomplete padding
      "Zg===",     // too much padding
      "Zm9=v",     // padding inside
      "Zg==Zg==",  // data after padding
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v!",     // outside the alphabet
      "Zm 9v",     // white space
      "====",
  };
  // None of these entries contains a character that only one alphabet has, so both decoders must
  // refuse each for its form alone.
  for (auto s : bad) {
    EXPECT_EQ(from_base64(s), std::nullopt) << s;
    EXPECT_EQ(from_base64url(s), std::nullopt) << s;
  }
  // Each alphabet refuses the other's two characters.
  EXPECT_EQ(from_base64("-_8"), std::nullopt);
  EXPECT_EQ(from_base64url("+/8"), std::nullopt);
}

TEST(CryptoUuid, FormatSetsVersionAndVariant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Only six bits are forced: the high half of byte 6 becomes 4, and the top two bits of byte 8
  // become 10. So ff turns into 4f and bf here, and 00 into 40 and 80 below.
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> seq{};
  // Bytes 00, 11, 22 up to ff. Byte 6 changes from 66 to 46, while byte 8, 88, already begins with
  // the bits 10 and stays.
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid_v4(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(CryptoUuid, FreshUuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[j])) && !std::isupper(id[j])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 is the first digit of byte 8; with its top bits fixed at 10 it can only be 8, 9,
    // a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(CryptoRandomBytes, FillsLargeBuffers) {
  std::vector<std::uint8_t> a(1 << 20, 0);
  std::vector<std::uint8_t> b(1 << 20, 0);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal. Two random fills of 1 MiB do not coincide in practice.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace zorv::crypto
