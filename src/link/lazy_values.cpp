/*
 * Builds a token that tells this process from others, and reads the kernel's boot id. The token
 * joins the pid with the start time parsed from /proc/self/stat, or with the current time if that
 * fails, and is kept in a function-local static.
 */
#include "link/lazy_values.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv {

std::optional<std::string> parse_proc_stat_start_time(std::string_view stat) {
  // The command name is in parentheses and may itself hold ") ", as in "7 (a) b) S 1"; the last
  // match is the one right before the state field.
  auto end_of_name = stat.rfind(") ");
  if (end_of_name == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(end_of_name + 2);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  for (int index = 0;; ++index) {
    auto begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto end = std::min(rest.find_first_of(kSpace), rest.size());
    // Index 0 is field 3, the state, so index 19 is field 22. A line that ends earlier gives none.
    // The text is returned without a check that it is a number.
    if (index == 19) return std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

std::string make_process_instance_token(long pid, std::optional<std::string_view> stat,
                                        std::chrono::system_clock::time_point now) {
  std::optional<std::string> start;
  if (stat) start = parse_proc_stat_start_time(*stat);
  if (!start) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 would give a negative count; it becomes 0.
    start = std::to_string(nanos < 0 ? 0 : nanos);
  }
  return fmt::format("{}:{}", pid, *start);
}

const std::string& process_instance_token() {
  // A local static is initialized once even when several threads arrive together, so the fallback
  // time cannot differ between callers.
  static const std::string token = [] {
    auto stat = fs::read_file("/proc/self/stat", kProcStatMaxBytes);
    return make_process_instance_token(static_cast<long>(::getpid()),
                                       stat ? std::optional<std::string_view>(*stat) : std::nullopt,
                                       std::chrono::system_clock::now());
  }();
  return token;
}

std::optional<std::string> read_boot_id_from(const std::filesystem::path& path) {
  // A UUID and a newline.
  auto content = fs::read_file(path, 4096);
  if (!content) return std::nullopt;
  // A file with nothing but whitespace counts as no id; the form of the text is not checked.
  auto id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> read_boot_id() {
  return read_boot_id_from("/proc/sys/kernel/random/boot_id");
}

}  // namespace zorv
