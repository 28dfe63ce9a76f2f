// The LAN registry's readers of request input (repository names, Basic credentials, paths,
// digests, manifest media types) and the decoder of containerd's read messages, on their own.
#include "gateway/registry_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/containerd.h"
#include "gateway/proto/containerd_content.pb.h"

namespace zorv::gateway {
namespace {

// Used to build names at the length limit: "61" repeated 255 times is 510 digits, which decode to
// 255 letters "a".
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LanRepositoryNameTest, DecodesOnlyEvenHexOfUtf8AfterThePrefix) {
  // A nullopt marks a name that must be refused outright, with no partial decoding. The two long
  // rows sit on either side of the limit: 510 digits give 255 bytes and pass, while 512 are
  // refused although they are valid hex.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"zorv/646f636b65722e696f2f6c6962726172792f62757379626f78", "docker.io/library/busybox"},
      {"zorv/414243", "ABC"},
      {"zorv/4A4b", "JK"},  // digits in either case
      {"zorv/c3a9", "\xc3\xa9"},
      {"zorv/" + repeat("61", 255), std::string(255, 'a')},  // 510 digits
      {"zorv/" + repeat("61", 256), std::nullopt},           // 512 digits
      {"zorv/", std::nullopt},
      {"zorv/616", std::nullopt},  // odd
      {"zorv/6g", std::nullopt},
      {"zorv/+1", std::nullopt},
      {"zorv/c3", std::nullopt},  // a lone UTF-8 lead byte
      {"zorv/ff", std::nullopt},
      {"Zorv/6161", std::nullopt},
      {"zorv6161", std::nullopt},
      {"other/6161", std::nullopt},
      {"zorv/61/62", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(decode_lan_repository_name(name), want) << name;
}

TEST(RegistryCredentialsTest, StrictBase64) {
  // Every byte string has one accepted spelling. In "YQ==" the Q is 010000, whose last four bits
  // are padding and must be zero; R is 010001, so "YR==" is refused. Likewise the J in "YWJ=" sets
  // one of two spare bits. Empty text is valid and gives an empty string, not nullopt.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},    // padding required
      {"YR==", std::nullopt},  // unused bits set
      {"YWJ=", std::nullopt},  // unused bits set
      {"Y===", std::nullopt},  // too much padding
      {"YQ==YQ==", std::nullopt},
      {"YW=j", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_strict_base64(text), want) << text;
}

TEST(RegistryCredentialsTest, BasicPasswordOfTheRegistryUser) {
  // The user name ends at the first colon, so "registry:a:b:c" yields "a:b:c". Scheme, single
  // space and user name are compared exactly. The row ending in "/w==" decodes to a password of
  // the single byte 0xff, which is not UTF-8.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Basic cmVnaXN0cnk6Z3JhbnQ=", "grant"},        // registry:grant
      {"Basic cmVnaXN0cnk6YTpiOmM=", "a:b:c"},        // the password keeps its ":"
      {"basic cmVnaXN0cnk6Z3JhbnQ=", std::nullopt},   // scheme case
      {"Basic  cmVnaXN0cnk6Z3JhbnQ=", std::nullopt},  // two spaces
      {"Bearer cmVnaXN0cnk6Z3JhbnQ=", std::nullopt},
      {"Basic UmVnaXN0cnk6Z3JhbnQ=", std::nullopt},  // Registry:grant
      {"Basic cmVnaXN0cnk6", std::nullopt},          // registry: (empty password)
      {"Basic cmVnaXN0cnk=", std::nullopt},          // no ":"
      {"Basic cmVnaXN0cnk6Z3JhbnQ", std::nullopt},   // unpadded
      {"Basic cmVnaXN0cnk6/w==", std::nullopt},      // password not UTF-8
      {"Basic", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(registry_basic_password(value), want) << value;
}

TEST(RegistryPathTest, ManifestsBeforeBlobsAtTheFirstMarker) {
  using Kind = RegistryPath::Kind;
  // A manifests marker anywhere wins over a blobs marker, even an earlier one:
  // "/v2/a/blobs/x/manifests/t" is manifest "t" of "a/blobs/x". The split is at the first marker
  // of the chosen kind, and the rest of the path is the reference. An empty name or reference is
  // refused, but "sha256:ab" passes, because digests are not checked at this stage.
  const std::pair<std::string_view, std::optional<RegistryPath>> cases[] = {
      {"/v2/zorv/61/manifests/v1", RegistryPath{Kind::kManifest, "zorv/61", "v1"}},
      {"/v2/zorv/61/blobs/sha256:ab", RegistryPath{Kind::kBlob, "zorv/61", "sha256:ab"}},
      {"/v2/a/manifests/b/manifests/c", RegistryPath{Kind::kManifest, "a", "b/manifests/c"}},
      {"/v2/a/blobs/x/manifests/t", RegistryPath{Kind::kManifest, "a/blobs/x", "t"}},
      {"/v2/a/blobs/b/blobs/c", RegistryPath{Kind::kBlob, "a", "b/blobs/c"}},
      {"/v2/a/manifests/", std::nullopt},
      {"/v2//manifests/t", std::nullopt},
      {"/v2/a/blobs/", std::nullopt},
      {"/v2/a/tags/list", std::nullopt},
      {"/v2/", std::nullopt},
      {"/v3/a/manifests/t", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(parse_registry_path(path), want) << path;
}

TEST(RegistryPathTest, Sha256Digests) {
  const std::string hex64(64, 'a');
  // Hex digits may be in either case, as the row of "F" shows, while the prefix must be lower case
  // and exactly 64 digits must follow it.
  EXPECT_TRUE(is_sha256_digest("sha256:" + hex64));
  EXPECT_TRUE(is_sha256_digest("sha256:" + std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_digest("sha512:" + hex64));
  EXPECT_FALSE(is_sha256_digest("SHA256:" + hex64));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(63, 'a') + "g"));
}

TEST(RegistryManifestTest, MediaTypeFromTheManifestOrTheOciDefault) {
  // A manifest that cannot be read, is not an object or has a member of another type yields the
  // default instead of an error, so a caller gets a usable content type for each of these inputs.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})",
       "application/vnd.docker.distribution.manifest.v2+json"},
      {R"({"schemaVersion":2,"mediaType":"a","mediaType":"b"})", "b"},  // the last one counts
      {R"({"schemaVersion":2})", kDefaultManifestMediaType},
      {R"({"mediaType":5})", kDefaultManifestMediaType},
      {R"(["mediaType"])", kDefaultManifestMediaType},
      {"not json", kDefaultManifestMediaType},
      {"", kDefaultManifestMediaType},
  };
  for (const auto& [manifest, want] : cases) {
    EXPECT_EQ(manifest_media_type(manifest), want) << manifest;
  }
}

// Pieces are views into the given bytes, which must outlive them. Seven bytes split by 3 give
// pieces of 3, 3 and 1. The step must not be 0, or the loop would never advance.
std::vector<std::string_view> split_every(std::string_view bytes, std::size_t n) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < bytes.size(); i += n) out.push_back(bytes.substr(i, n));
  return out;
}

// Copies the scattered views into one string, so tests can compare contents however the data was
// split.
std::string joined(const ContentReadMessage& message) {
  std::string out;
  for (const auto piece : message.data) out += piece;
  return out;
}

TEST(ContentReadDecodeTest, DataAcrossPiecesInPlace) {
  // Data spread over many pieces, with unknown fields around it.
  std::string data((1 << 20) + 1000, '\0');
  // The second term shifts the pattern by one every 251 bytes, so data joined in the wrong order
  // or with a gap is unlikely to compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  containerd::services::content::v1::ReadContentResponse message;
  // A negative 64-bit varint takes ten bytes on the wire, the longest form the decoder has to
  // accept.
  message.set_offset(-3);
  message.set_data(data);
  std::string wire = message.SerializeAsString();
  // Each tag byte is the field number times 8 plus the wire type: 0x25 is 4 * 8 + 5, a 32-bit
  // field. The decoder must skip each kind by its own length to find the fields it knows, both
  // before and after them.
  wire = "\x18\x96\x01" + wire + "\x25\x01\x02\x03\x04" + "\x29" + std::string(8, '\x09') +
         "\x3a\x02hi";  // fields 3 (varint), 4 (32-bit), 5 (64-bit), 7 (bytes)
  // Steps of one byte cut every multi-byte length, number and skipped field across pieces; the
  // last step hands over the message whole.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, wire.size()}) {
    const auto pieces = split_every(wire, step);
    auto decoded = decode_read_content_response(pieces);
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << " pieces of " << step;
    EXPECT_EQ(decoded->offset, -3);
    EXPECT_EQ(decoded->size(), data.size());
    EXPECT_TRUE(joined(*decoded) == data) << "pieces of " << step;
    // The data is viewed where it was received, never copied.
    for (const auto view : decoded->data) {
      // Each view has to lie within the received buffer; a view into a copy would point outside
      // it.
      EXPECT_TRUE(view.data() >= wire.data() &&
                  view.data() + view.size() <= wire.data() + wire.size());
    }
  }
}

TEST(ContentReadDecodeTest, MalformedMessages) {
  // The overlong offset has nine bytes of 7 bits, 63 in all, so the tenth may add only one bit,
  // but 0x7f carries seven. Tags 0x0b and 0x0e are field 1 with wire types 3 and 6. An explicit
  // length is given where the bytes include a zero, which would otherwise end the string early.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string("\x12\x05"
                   "abc",
                   5),
       "data shorter than its length"},
      {"\x08", "offset cut off"},
      {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "offset beyond 64 bits"},
      {std::string("\x00\x01", 2), "field number 0"},
      {"\x0b\x0c", "a group"},
      {"\x0e", "wire type 6"},
      {"\x1d\x01\x02", "32-bit field cut off"},
  };
  for (const auto& [wire, what] : cases) {
    const std::vector<std::string_view> pieces = {wire};
    EXPECT_FALSE(decode_read_content_response(pieces).has_value()) << what;
  }
  // An empty message is an empty chunk at offset 0; a repeated data field keeps the last one.
  auto empty = decode_read_content_response({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  // The literals are split because a hex escape takes in every hex digit after it, and "abc" and
  // "de" consist of nothing else.
  const std::string twice =
      "\x12\x03"
      "abc"
      "\x12\x02"
      "de";
  const std::vector<std::string_view> pieces = {twice};
  auto last = decode_read_content_response(pieces);
  ASSERT_TRUE(last.has_value());
  // A second data field replaces the first; appending would have given "abcde".
  EXPECT_EQ(joined(*last), "de");
}

}  // namespace
}  // namespace zorv::gateway
