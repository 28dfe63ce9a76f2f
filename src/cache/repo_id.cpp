/*
 * Checks a repository id by splitting it at its optional slash and testing each piece; the first
 * fault found becomes the reason in the error text.
 */
#include "cache/repo_id.h"

#include <fmt/format.h>

#include "common/text/text.h"

namespace zorv::cache {

namespace {

// An empty result means no fault. The views returned refer to string literals, so they stay valid
// after the call.
std::string_view repo_piece_fault(std::string_view piece) {
  if (piece.empty()) return "an empty part";
  if (piece.size() > kRepoIdPieceMaxBytes) return "a part longer than 96 characters";
  for (const char ch : piece) {
    const auto c = static_cast<unsigned char>(ch);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return "a character other than letters, digits, \"-\", \"_\" and \".\"";
  }
  // With "--" allowed, "a--b/c" and "a/b--c" would both become the folder "models--a--b--c".
  if (piece.find("--") != piece.npos) return "\"--\"";
  if (piece.find("..") != piece.npos) return "\"..\"";
  const char first = piece.front();
  const char last = piece.back();
  if (first == '-' || first == '.' || last == '-' || last == '.') {
    return "a part beginning or ending with \"-\" or \".\"";
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_repo_id(std::string_view id) {
  auto refuse = [&](std::string_view why) {
    std::string shown;
    text::append_escaped(shown, text::truncate_utf8(id, 200), text::kSafeQuotedText);
    return std::unexpected(fmt::format("invalid repository id \"{}\": {}", shown, why));
  };
  const auto slash = id.find('/');
  if (slash != id.npos && id.find('/', slash + 1) != id.npos) return refuse("more than one \"/\"");
  const auto owner = slash == id.npos ? std::string_view() : id.substr(0, slash);
  const auto name = slash == id.npos ? id : id.substr(slash + 1);
  // A bare name has no owner to test, while "/name" has an empty one and is refused here.
  if (slash != id.npos) {
    if (const auto fault = repo_piece_fault(owner); !fault.empty()) return refuse(fault);
  }
  if (const auto fault = repo_piece_fault(name); !fault.empty()) return refuse(fault);
  return {};
}

}  // namespace zorv::cache
