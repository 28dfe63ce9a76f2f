/*
 * Checks the report of a node's Docker images. Image summaries are flattened to one entry per
 * usable tag and cut at a fixed limit, the list is rendered as JSON, and the payload goes onto the
 * outbound queue.
 */
#include "engine/images_event.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zorv {
namespace {

docker::ImageSummary image(std::string id, std::vector<std::string> tags,
                           std::vector<std::string> digests = {}, std::int64_t size = 100) {
  return {std::move(id), std::move(tags), std::move(digests), size};
}

TEST(ImageEntriesTest, TagsDigestsAndSizes) {
  const std::vector<docker::ImageSummary> images = {
      image("sha256:1", {"localhost:5000/engine:v1"},
            {"other/engine@sha256:def", "localhost:5000/engine@sha256:abc",
             "localhost:5000/engine@sha256:second"}),
      image("sha256:2", {"<none>:<none>"}),
      image("sha256:3", {"team/app:a", "team/app:b"}, {}, -7),
      image("sha256:4", {}),
      image("sha256:5", {"untagged-repo"}, {"untagged-repo@sha256:ccc"}),
  };
  auto list = image_entries(images);
  const std::vector<ImageEntry> expected = {
      {"localhost:5000/engine:v1", "sha256:1", 100, "sha256:abc"},
      {"team/app:a", "sha256:3", 0, std::nullopt},
      {"team/app:b", "sha256:3", 0, std::nullopt},
      {"untagged-repo", "sha256:5", 100, "sha256:ccc"},
  };
  EXPECT_EQ(list.entries, expected);
  EXPECT_FALSE(list.truncated);
}

TEST(ImageEntriesTest, CutAt256) {
  std::vector<docker::ImageSummary> images;
  for (int i = 0; i < 150; ++i) {
    images.push_back(image(fmt::format("sha256:{}", i),
                           {fmt::format("r/a:{}", i), "<none>:<none>", fmt::format("r/b:{}", i)}));
  }
  auto list = image_entries(images);  // 300 tags
  EXPECT_EQ(list.entries.size(), 256u);
  EXPECT_TRUE(list.truncated);
  // Two tags per image put entry 256 at the second tag of image 127.
  EXPECT_EQ(list.entries.back().ref, "r/b:127");

  // Reaching the limit exactly is not a cut, so the flag must stay false.
  images.resize(128);  // exactly 256 tags
  list = image_entries(images);
  EXPECT_EQ(list.entries.size(), 256u);
  EXPECT_FALSE(list.truncated);
}

TEST(ImagesPayloadTest, KeysInOrder) {
  ImagesList list{{{"localhost:5000/engine:v1", "sha256:1", 100, "sha256:abc"},
                   {"team/app:a", "sha256:3", 0, std::nullopt}},
                  false};
  // An entry without a digest leaves the key out instead of writing null, and "truncated" likewise
  // appears only when true.
  EXPECT_EQ(json::to_compact(images_payload("wk-1", list)),
            R"({"nodeId":"wk-1","images":[{"ref":"localhost:5000/engine:v1","imageId":"sha256:1",)"
            R"("sizeBytes":100,"manifestDigest":"sha256:abc"},{"ref":"team/app:a",)"
            R"("imageId":"sha256:3","sizeBytes":0}]})");
  list.truncated = true;
  list.entries.clear();
  EXPECT_EQ(json::to_compact(images_payload("wk-1", list)),
            R"({"nodeId":"wk-1","images":[],"truncated":true})");
}

TEST(ImagesPayloadTest, QueuedWithoutWaiting) {
  auto channel = make_outbound_queue();
  write_images_payload(channel.sender, "worker:images_event", images_payload("wk-1", {}));
  // The message must be there already, since try_receive does not wait for one.
  auto message = channel.receiver.try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, "worker:images_event");
  EXPECT_EQ(message->request_id, std::nullopt);
  EXPECT_EQ(json::to_compact(message->payload), R"({"nodeId":"wk-1","images":[]})");
}

}  // namespace
}  // namespace zorv
