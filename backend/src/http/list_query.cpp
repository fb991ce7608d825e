/*
 * Turns raw query text into checked values and writes the SQL of a page. Integers go through
 * `bounded`, which relies on the Context for parsing and adds the range; sort columns and dates
 * are checked here. An absent parameter gives an empty optional or a default, and a bad one throws
 * a ValidationError that echoes the text as it was sent.
 */
#include "http/list_query.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::http {

namespace {

ValidationItem bound_item(const std::string& name, const std::string& input, const char* type,
                          const char* relation, const char* key, int64_t bound) {
  ValidationItem item;
  item.type = type;
  item.loc = Json::array({"query", name});
  item.msg = fmt::format("Input should be {} {}", relation, bound);
  item.input = input;
  item.ctx = Json{{key, bound}};
  return item;
}

// The parameter as an integer within [low, high] (no high: unbounded).
std::optional<int64_t> bounded(const Context& ctx, const std::string& name, int64_t low,
                               std::optional<int64_t> high) {
  // Text that is not an integer has already thrown here, so only the range is left to check. Both
  // bounds are inclusive: with 1 and 500, the values 1 and 500 pass, 0 and 501 throw.
  const std::optional<int64_t> v = ctx.query_optional_int(name);
  if (!v) return std::nullopt;
  const std::string text = ctx.query_text(name);
  if (*v < low)
    throw ValidationError(
        {bound_item(name, text, "greater_than_equal", "greater than or equal to", "ge", low)});
  if (high && *v > *high)
    throw ValidationError(
        {bound_item(name, text, "less_than_equal", "less than or equal to", "le", *high)});
  return v;
}

}  // namespace

bool has_any_param(const Context& ctx, std::span<const char* const> names) {
  // Presence alone counts: a parameter sent with an empty value makes this true.
  return std::any_of(names.begin(), names.end(),
                     [&](const char* name) { return ctx.req.has_param(name); });
}

PageRequest read_page(const Context& ctx) {
  PageRequest page;
  page.limit = bounded(ctx, "limit", 1, MAX_PAGE_LIMIT);
  page.offset = read_offset(ctx);
  return page;
}

int64_t read_offset(const Context& ctx) { return bounded(ctx, "offset", 0, {}).value_or(0); }

std::optional<SortRequest> read_sort(const Context& ctx,
                                     std::span<const std::string_view> columns) {
  const std::optional<std::string> text = ctx.query_optional_text("sort");
  if (!text) return std::nullopt;
  SortRequest sort;
  std::string_view name = *text;
  // Only one "-" is taken off: "-name" sorts by "name" descending, while "--name" is looked up as
  // "-name".
  if (!name.empty() && name.front() == '-') {
    sort.descending = true;
    name.remove_prefix(1);
  }
  // A name is accepted only on an exact match, so the returned column is always one of `columns`.
  // The error lists them in the caller's order.
  if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
    std::string allowed;
    for (std::string_view c : columns) allowed += (allowed.empty() ? "" : ", ") + std::string(c);
    throw ValidationError({value_error(Json::array({"query", "sort"}),
                                       "sort debe ser una de estas columnas: " + allowed +
                                           " (con \"-\" delante para orden descendente)",
                                       *text)});
  }
  sort.column = std::string(name);
  return sort;
}

std::optional<Date> read_query_date(const Context& ctx, const std::string& name) {
  const std::optional<std::string> text = ctx.query_optional_text(name);
  if (!text) return std::nullopt;
  const std::optional<Date> day = parse_date(*text);
  if (!day)
    throw ValidationError({value_error(Json::array({"query", name}),
                                       "Fecha inválida, use formato YYYY-MM-DD", *text)});
  return day;
}

std::optional<int64_t> read_query_id(const Context& ctx, const std::string& name) {
  return bounded(ctx, name, 1, {});
}

void set_total_count(Context& ctx, int64_t total) {
  ctx.res.set_header(TOTAL_COUNT_HEADER, std::to_string(total));
}

// The text starts with a space so that it can be appended to a statement. Limit 20 with offset 40
// gives " LIMIT 20 OFFSET 40"; offset 40 alone gives " LIMIT -1 OFFSET 40", because SQLite takes
// OFFSET only after a LIMIT.
std::string page_sql(const PageRequest& page) {
  if (!page.limit && page.offset == 0) return "";
  // SQLite reads a negative limit as no limit.
  return fmt::format(" LIMIT {} OFFSET {}", page.limit.value_or(-1), page.offset);
}

}  // namespace kv::http
