// The floor for the boot benchmark: opens the store file given as argument,
// reads its schema with one catalogue query, prints one line and exits.
#include <cstdio>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* statement = nullptr;
  int objects = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    objects = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::printf("%d\n", objects);
  std::fflush(stdout);
  return objects < 0 ? 1 : 0;
}
