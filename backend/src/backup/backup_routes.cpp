/*
 * Exposes the backup functions over HTTP as JSON, working on the live database; errors pass
 * through the handlers uncaught.
 */
#include "backup/backup_routes.h"

#include "backup/auto_backup.h"
#include "core/clock.h"
#include "core/paths.h"

namespace kv::backup {

using http::Json;

void register_backup_routes(http::Router& router) {
  router.post("/api/admin/backup", [](http::Context&) {
    // A failed copy throws here, so "success" is never false.
    const BackupEntry copy = requested_backup(db_path());
    Json out;
    out["success"] = true;
    out["file"] = copy.file;
    out["size_bytes"] = copy.size_bytes;
    return out;
  });

  router.get("/api/admin/backups", [](http::Context&) {
    // An explicit array, so that no copies gives [] rather than null.
    Json list = Json::array();
    for (const auto& e : list_backup_entries(db_path())) {
      Json item;
      item["file"] = e.file;
      item["size_bytes"] = e.size_bytes;
      item["modified_at"] = format_iso_timestamp(e.modified_at);
      list.push_back(std::move(item));
    }
    // Read before the move below, which empties `list`.
    const size_t count = list.size();
    Json out;
    out["backups"] = std::move(list);
    out["count"] = count;
    return out;
  });
}

}  // namespace kv::backup
