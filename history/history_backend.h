// The stores behind history_store.h. The front (history_store_front.cpp)
// picks one by the history's name and hands it every call; each store
// keeps its own connection and statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_store.h"

struct HistoryBackend {
  // Opens it for `board`'s watcher; *nextSession: the first free session id.
  int (*open)(const char* where, const std::string& board, int busyTimeoutMs, std::vector<LeftOpenSession>* leftOpen,
              double* lastSeen, int64_t* nextSession, std::string* why);
  void (*close)();
  void (*setBusyTimeout)(int ms);
  StoreResult (*write)(const std::vector<HistoryOp>& ops, const std::string& board, double seen, std::string* why);
  StoreResult (*prune)(double before, const std::string& board, int* deleted, std::string* why);
};

extern const HistoryBackend SQLITE_HISTORY_BACKEND;
extern const HistoryBackend PG_HISTORY_BACKEND;
