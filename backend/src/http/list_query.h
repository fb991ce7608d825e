// The query parameters that the list routes share: one page (limit and
// offset), a sort column from the route's own list ("-" before it for
// descending), dates of a range, and the X-Total-Count header that says how
// many rows match the filters whatever the page. A bad value is a 422 at
// loc ["query", name], like every other query input. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "http/router.h"

namespace kv::http {

inline constexpr int64_t MAX_PAGE_LIMIT = 500;
inline constexpr const char* TOTAL_COUNT_HEADER = "X-Total-Count";

struct PageRequest {
  std::optional<int64_t> limit;  // 1..MAX_PAGE_LIMIT; none: every row
  int64_t offset = 0;
};

struct SortRequest {
  std::string column;  // one of the route's columns
  bool descending = false;
};

// `limit` (1..MAX_PAGE_LIMIT) and `offset` (0 or more).
PageRequest read_page(const Context& ctx);
// `offset` only, for a route whose `limit` has a meaning of its own.
int64_t read_offset(const Context& ctx);
// `sort`: a column of `columns`, optionally after "-"; nullopt when absent.
std::optional<SortRequest> read_sort(const Context& ctx, std::span<const std::string_view> columns);
// A date parameter written YYYY-MM-DD; nullopt when absent.
std::optional<Date> read_query_date(const Context& ctx, const std::string& name);
// A whole-number id parameter that must be 1 or more; nullopt when absent.
std::optional<int64_t> read_query_id(const Context& ctx, const std::string& name);

// True when the request names any of `names`: a list route answers as it
// always did unless one of its paging or filter parameters is sent.
bool has_any_param(const Context& ctx, std::span<const char* const> names);

// Says in the answer how many rows match its filters.
void set_total_count(Context& ctx, int64_t total);

// The SQL of a page: " LIMIT n OFFSET m", or "" for every row.
std::string page_sql(const PageRequest& page);

}  // namespace kv::http
