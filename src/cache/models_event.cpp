/*
 * Rebuilds the cache inventory and queues an event saying which entries appeared or vanished.
 * send_models_event resolves the cache paths, then holds the inventory lock while it reads the
 * stored record and rebuilds it; models_event_payload compares that record with the one read back
 * afterwards. The comparison runs on maps keyed by models_entry_key, so an entry whose other
 * fields changed while its key stayed the same is not reported. The key is built from the
 * repository name in lower case, which the UTF-8 helpers produce.
 */
#include "cache/models_event.h"

#include <locale.h>
#include <wctype.h>

#include <boost/json/array.hpp>
#include <map>
#include <utility>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "core/node_paths.h"
#include "core/ws_message.h"

namespace zorv::cache {

namespace {

namespace bj = boost::json;

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves (never lowercased).
char32_t models_next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gets 0, which the next line turns into invalid, as it
  // does a sequence cut off by the end of the text.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  valid = len != 0 && i + len <= s.size();
  if (!valid) {
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives C3 unchanged, then 'A' on the next call.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// The inverse of the decoder: U+00E9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void models_append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode lowercasing through the C library's UTF-8 tables, independent of the process locale.
std::string models_key_lowercase(std::string_view s) {
  // Created once and kept for the life of the process. If it cannot be created the handle is null,
  // and code points above ASCII are then written back unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t cp = models_next_code_point(s, i, valid);
    if (!valid) {
      // The raw byte is copied as it is; encoding it as a code point would turn one byte into two.
      out += static_cast<char>(cp);
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      models_append_utf8(out, utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8))
                            : cp);
    }
  }
  return out;
}

std::optional<std::string> models_text_field(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The map points into `inv.entries`, so the inventory must outlive it. Entries without a key are
// left out, and of two entries with the same key the later one wins.
std::map<std::string, const bj::object*> keyed_entries(const cache::ModelsInventory& inv) {
  std::map<std::string, const bj::object*> out;
  for (const auto& e : inv.entries) {
    if (auto key = models_entry_key(e)) out[*key] = &e;
  }
  return out;
}

}  // namespace

std::optional<std::string> models_entry_key(const bj::object& entry) {
  auto repo = models_text_field(entry, "hfRepo");
  if (!repo) return std::nullopt;
  return inventory_entry_key(entry, models_key_lowercase(*repo), '\0');
}

std::optional<bj::object> models_event_payload(std::string_view node_id,
                                               const cache::ModelsInventory& before,
                                               const cache::ModelsInventory& after,
                                               std::string_view reason) {
  const auto old_map = keyed_entries(before);
  const auto new_map = keyed_entries(after);
  bj::array added;
  for (const auto& [key, entry] : new_map)
    if (!old_map.contains(key)) added.push_back(*entry);
  bj::array removed;
  for (const auto& [key, entry] : old_map) {
    if (new_map.contains(key)) continue;
    bj::object r;
    // The dereference holds because keyed_entries kept just the entries whose hfRepo is text.
    r["hfRepo"] = *models_text_field(*entry, "hfRepo");
    if (auto revision = models_text_field(*entry, "revision")) r["revision"] = *revision;
    if (auto disk = models_text_field(*entry, "disk")) r["disk"] = *disk;
    removed.push_back(std::move(r));
  }
  // A flip of `truncated` alone is enough for an event; its payload then has neither "added" nor
  // "removed".
  if (added.empty() && removed.empty() && before.truncated == after.truncated)
    return std::nullopt;
  bj::object payload;
  payload["nodeId"] = node_id;
  // Taken before `added` is moved from. With nothing added, "external" is sent as "removed"; with
  // one entry added and one removed it stays "external".
  const bool nothing_added = added.empty();
  if (!added.empty()) payload["added"] = std::move(added);
  if (!removed.empty()) payload["removed"] = std::move(removed);
  payload["reason"] = nothing_added && reason == "external" ? std::string_view("removed") : reason;
  payload["truncated"] = after.truncated;
  return payload;
}

boost::asio::awaitable<void> send_models_event(ContextPtr ctx, std::string reason,
                                               cache::SharedOriginLister lister) {
  auto resolve = async::blocking(
      [manifest = ctx->manifest_path] { return load_manifest_cache_paths(manifest); });
  auto resolved = co_await std::move(resolve);
  // Without usable cache paths there is no inventory to compare; the manifest's error is warned.
  if (!resolved) co_return;
  NodeCachePaths paths = std::move(*resolved);
  cache::ModelsInventory before;
  {
    // One guard spans the read and the rebuild, so no other holder of this lock can replace the
    // record between them.
    auto locking = cache::inventory_lock()->lock();
    auto guard = co_await std::move(locking);
    before = cache::read_models_inventory();
    auto build = cache::build_cache_inventory(std::move(paths), std::move(lister));
    co_await std::move(build);
  }
  const auto after = cache::read_models_inventory();
  auto payload = models_event_payload(ctx->worker_id, before, after, reason);
  if (!payload) co_return;
  try_queue_worker_event(ctx->events, WsMessage{std::string(kModelsEventMessage), std::nullopt,
                                                std::move(*payload), time::unix_ms(), {}});
}

}  // namespace zorv::cache
