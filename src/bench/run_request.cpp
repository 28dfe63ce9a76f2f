#include "bench/run_request.h"

namespace zorv::bench {

namespace bj = boost::json;

json::Result<ModelPayload> from_json(json::Tag<ModelPayload>, const bj::value& v,
                                     const json::Context& ctx) {
  ModelPayload out;
  if (const auto* a = v.if_array()) {
    if (a->size() != 1)
      return std::unexpected(json::detail::invalid_length(ctx, v, a->size(), "ModelPayload", 1));
    auto repo = json::read<std::string>(a->front(), ctx);
    if (!repo) return std::unexpected(std::move(repo.error()));
    out.hf_repo = std::move(*repo);
    return out;
  }
  const auto* o = v.if_object();
  if (!o) return std::unexpected(json::invalid_type(ctx, v, "struct ModelPayload"));
  // The document keeps the last of a repeated key: any repetition, extra members included, is
  // refused rather than passed on to the engine with one of its values silently lost.
  if (auto dups = ctx.duplicates(*o); !dups.empty()) {
    return std::unexpected(
        json::detail::duplicate_field_at(ctx, v, dups.front().end_offset, dups.front().key));
  }
  bool have_repo = false;
  for (const auto& kv : *o) {
    if (kv.key() == "hfRepo") {
      auto repo = json::read<std::string>(kv.value(), ctx);
      if (!repo) {
        json::prefix_path(repo.error(), "hfRepo");
        return std::unexpected(std::move(repo.error()));
      }
      out.hf_repo = std::move(*repo);
      have_repo = true;
      continue;
    }
    out.extra.emplace(kv.key(), kv.value());
  }
  if (!have_repo) return std::unexpected(json::detail::missing_field(ctx, v, "hfRepo"));
  return out;
}

std::vector<std::int64_t> RunBenchmarkPayload::gpu_list() const {
  return gpu_ids ? *gpu_ids : std::vector<std::int64_t>{0};
}

}  // namespace zorv::bench
