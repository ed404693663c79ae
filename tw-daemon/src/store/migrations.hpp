#pragma once
// The schema migrations of tarnwell.db. `Store::open` brings every file up to
// `kLatest`; tests use `migrate` with a lower target to build older files.
namespace tarnwell::store::sql {
class Connection;
}

namespace tarnwell::store::migrations {

inline constexpr int kLatest = 21;

// The SQL batch of migration n (1..kLatest).
const char* text(int n);
// Applies migration n in its own transaction together with its repair and
// the user_version bump; any failure rolls it back and is reported as
// "migration {n} failed" with the cause below it.
void apply(sql::Connection& conn, int n);
// The file's user_version.
int version(sql::Connection& conn);
// Applies every migration above the file's version up to `target`. A file
// already at or above `target` is left untouched.
void migrate(sql::Connection& conn, int target = kLatest);

}  // namespace tarnwell::store::migrations
