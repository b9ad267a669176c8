// The views' reads of a PostgreSQL history: the same rows and the same
// figures as from SQLite (the figures through the one tally of
// history_tally.h), each statement with bound parameters, on a session
// that is read-only whatever its role may do.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/history_pg.h"
#include "history/history_stats.h"
#include "history/history_tally.h"

#define S HISTORY_PG_SCHEMA "."

namespace {

struct Result {
  PGresult* r;
  explicit Result(PGresult* res) : r(res) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool Ok() const { return r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK); }
  int Rows() const { return PQntuples(r); }
  const char* At(int row, int column) const { return PQgetvalue(r, row, column); }
  std::string Text(int row, int column) const {
    return std::string(PQgetvalue(r, row, column), size_t(PQgetlength(r, row, column)));
  }
  bool Null(int row, int column) const { return PQgetisnull(r, row, column) != 0; }
};

std::string ErrorText(PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A statement with its values, all bound as text parameters.
struct Statement {
  std::string sql;
  std::vector<std::string> values;
  // The next parameter's placeholder, $N.
  std::string Bind(std::string value) {
    values.push_back(std::move(value));
    return "$" + std::to_string(values.size());
  }
  // Its result in text (0) or binary (1).
  PGresult* Run(PGconn* conn, int format = 0) const {
    std::vector<const char*> params;
    for (const std::string& v : values) params.push_back(v.c_str());
    return PQexecParams(conn, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, format);
  }
  // Sent without waiting for its result: 1, or 0 when it could not be.
  int Send(PGconn* conn, int format) const {
    std::vector<const char*> params;
    for (const std::string& v : values) params.push_back(v.c_str());
    return PQsendQueryParams(conn, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr, nullptr, format);
  }
};

// A text[] literal as a parameter's value: every element quoted, '"' and
// '\' escaped, so no caller's name can end an element or the array.
std::string TextArray(const std::vector<StatsFirstCall>& calls) {
  std::string out = "{";
  for (size_t i = 0; i < calls.size(); ++i) {
    out += i ? ",\"" : "\"";
    for (char c : *calls[i].caller) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string NumberArray(const std::vector<StatsFirstCall>& calls) {
  std::string out = "{";
  for (size_t i = 0; i < calls.size(); ++i) out += (i ? "," : "") + Number(calls[i].start);
  return out + "}";
}

// "PATH, N nodes", the start event's detail: N, else 0.
unsigned NodesOfStart(const std::string& detail) {
  size_t comma = detail.rfind(", ");
  unsigned n = 0;
  char tail[8];
  if (comma != std::string::npos && std::sscanf(detail.c_str() + comma, ", %u %7s", &n, tail) == 2 &&
      std::strcmp(tail, "nodes") == 0)
    return n;
  return 0;
}

// A row's value in the binary result format: integers and doubles in
// network order, text as its bytes.
uint32_t Wire32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ntohl(v);
}

double WireDouble(const char* p) {
  uint64_t v = (uint64_t(Wire32(p)) << 32) | Wire32(p + 4);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// The first-time check of `calls`, one look in the callers' index each:
// one round trip however many callers the period had.
Statement FirstTimeStatement(const StatsQuery& query, const std::vector<StatsFirstCall>& calls) {
  Statement st;
  const std::string callers = st.Bind(TextArray(calls)), starts = st.Bind(NumberArray(calls));
  st.sql = "SELECT NOT EXISTS (SELECT 1 FROM " S "sessions s WHERE s.caller = c.caller AND s.start_time < c.start" +
           (query.board.empty() ? std::string() : " AND s.board = " + st.Bind(query.board)) +
           ") FROM unnest(" + callers + "::text[], " + starts +
           "::double precision[]) WITH ORDINALITY AS c(caller, start, i) ORDER BY c.i";
  return st;
}

// The first-time check sent ahead: the server answers it while the period's
// rows are counted here, and the tally's own question takes the answer
// when it asks the same calls (else it is asked again, as sent).
struct FirstTimeAhead {
  PGconn* conn = nullptr;
  bool sent = false;
  std::vector<std::string> callers;
  std::vector<double> starts;
  PGresult* answer = nullptr;
  // The answer sent ahead, or null; the connection free for the next.
  PGresult* Take() {
    if (!sent) return nullptr;
    sent = false;
    for (PGresult* r; (r = PQgetResult(conn)) != nullptr;) {
      if (answer == nullptr)
        answer = r;
      else
        PQclear(r);
    }
    PGresult* r = answer;
    answer = nullptr;
    return r;
  }
  ~FirstTimeAhead() { PQclear(Take()); }
};

StatsReads PgReads(PGconn* conn, FirstTimeAhead* ahead) {
  StatsReads reads;
  ahead->conn = conn;
  // As from SQLite: those on as the period begins, then those begun in it,
  // each in the order of the logons; only the columns counted, in the
  // binary format (no numbers printed by the server and parsed here).
  reads.sessions = [conn, ahead](const StatsQuery& query, double since, double until,
                                 const std::function<void(const StatsRow&)>& take, std::string* why) {
    PQclear(ahead->Take());
    for (int read = 0; read < 2; ++read) {
      Statement st;
      const std::string from = st.Bind(Number(since)), now = st.Bind(Number(query.now));
      st.sql = "SELECT node, caller, city, start_time, coalesce(end_time, " + now + "::double precision) FROM " S
               "sessions WHERE ";
      if (read == 0)
        st.sql += "(end_time > " + from + " OR end_time IS NULL) AND start_time < " + from;
      else
        st.sql += "start_time >= " + from + " AND start_time < " + st.Bind(Number(until));
      // For those still on, the index by end alone: the node's and the
      // board's (its key's) would read every session the node or the board
      // ever had before the period (node + 0 and board || '' keep the
      // planner off them, as SQLite's unary + does).
      if (query.node) st.sql += (read == 0 ? " AND node + 0 = " : " AND node = ") + st.Bind(std::to_string(query.node));
      if (!query.board.empty())
        st.sql += (read == 0 ? " AND board || '' = " : " AND board = ") + st.Bind(query.board);
      st.sql += " ORDER BY start_time, board, id";
      Result r(st.Run(conn, 1));
      if (!r.Ok()) {
        *why = ErrorText(conn);
        return 1;
      }
      if (read == 1) {
        // Every row of this read began in the period: each caller's first
        // row is that caller's first call, as the tally will find it.
        std::unordered_set<std::string_view> seen;
        ahead->callers.clear();
        ahead->starts.clear();
        for (int i = 0; i < r.Rows(); ++i) {
          std::string_view caller(r.At(i, 1), size_t(PQgetlength(r.r, i, 1)));
          if (seen.insert(caller).second) {
            ahead->callers.emplace_back(caller);
            ahead->starts.push_back(WireDouble(r.At(i, 3)));
          }
        }
        std::vector<StatsFirstCall> calls;
        calls.reserve(ahead->callers.size());
        for (size_t i = 0; i < ahead->callers.size(); ++i) calls.push_back({&ahead->callers[i], ahead->starts[i]});
        if (!calls.empty()) {
          const Statement first = FirstTimeStatement(query, calls);
          ahead->sent = first.Send(conn, 1) != 0;
        }
      }
      StatsRow row;
      for (int i = 0; i < r.Rows(); ++i) {
        row.node = Wire32(r.At(i, 0));
        row.caller = r.Text(i, 1);
        row.city = r.Text(i, 2);
        row.start = WireDouble(r.At(i, 3));
        row.end = WireDouble(r.At(i, 4));
        take(row);
      }
    }
    return 0;
  };
  reads.firstTime = [conn, ahead](const StatsQuery& query, const std::vector<StatsFirstCall>& calls,
                                  std::vector<bool>* first, std::string* why) {
    bool same = ahead->sent && calls.size() == ahead->callers.size();
    for (size_t i = 0; same && i < calls.size(); ++i)
      same = *calls[i].caller == ahead->callers[i] && calls[i].start == ahead->starts[i];
    PGresult* early = ahead->Take();
    if (!same) {
      PQclear(early);
      early = FirstTimeStatement(query, calls).Run(conn, 1);
    }
    Result r(early);
    if (!r.Ok() || size_t(r.Rows()) != calls.size()) {
      *why = r.Ok() ? "the first-time callers were not all answered" : ErrorText(conn);
      return 1;
    }
    first->clear();
    for (int i = 0; i < r.Rows(); ++i) first->push_back(r.At(i, 0)[0] != 0);
    return 0;
  };
  // Each board's last start before `until`: the boards' nodes together.
  reads.nodes = [conn, ahead](const StatsQuery& query, double until) {
    PQclear(ahead->Take());
    Statement st;
    st.sql = "SELECT DISTINCT ON (board) detail FROM " S "events WHERE kind = 'watch-start' AND time < " +
             st.Bind(Number(until));
    if (!query.board.empty()) st.sql += " AND board = " + st.Bind(query.board);
    st.sql += " ORDER BY board, time DESC";
    Result r(st.Run(conn));
    unsigned nodes = 0;
    for (int i = 0; r.Ok() && i < r.Rows(); ++i) nodes += NodesOfStart(r.Text(i, 0));
    return nodes;
  };
  return reads;
}

}  // namespace

HistoryOpenResult HistoryPgOpenReader(const std::string& uri, PGconn** conn, std::string* why) {
  *conn = nullptr;
  // A monitor connects from inside its loop: a silent host holds it up to
  // this long (and is tried again after HISTORY_VIEW_RETRY_SECONDS), where
  // a watcher can wait longer.
  PGconn* c = HistoryPgConnect(uri, why, "2");
  if (c == nullptr) return HISTORY_UNREADABLE;
  // A view never writes, even through a role that could.
  Result ro(PQexec(c, "SET default_transaction_read_only = on"));
  const int version = ro.Ok() ? HistoryPgSchemaVersion(c) : -1;
  HistoryOpenResult result = version < 0                        ? HISTORY_UNREADABLE
                             : version == 0                     ? HISTORY_MISSING
                             : version < HISTORY_SCHEMA_VERSION ? HISTORY_OLD
                             : version > HISTORY_SCHEMA_VERSION ? HISTORY_NEWER
                                                                : HISTORY_OPENED;
  if (result == HISTORY_UNREADABLE) *why = HistoryShownName(uri) + ": " + ErrorText(c);
  if (result != HISTORY_OPENED) {
    PQfinish(c);
    return result;
  }
  *conn = c;
  return HISTORY_OPENED;
}

int64_t HistoryPgVersion(PGconn* conn) {
  Result r(PQexec(conn, "SELECT count(*), coalesce(sum(seen), 0), coalesce(max(seen), 0) FROM " S "watcher"));
  if (!r.Ok() || r.Rows() != 1) return -1;
  const std::string text = r.Text(0, 0) + "/" + r.Text(0, 1) + "/" + r.Text(0, 2);
  return int64_t(std::hash<std::string>{}(text) & 0x7fffffffffffffffULL);
}

int HistoryPgReadLastCallers(PGconn* conn, const LastCallersQuery& query, std::vector<CallerSession>* out,
                             std::string* why) {
  out->clear();
  Statement st;
  st.sql = "SELECT node, caller, city, start_time, end_time, end_reason, seen_from, board FROM " S "sessions";
  const char* join = " WHERE ";
  if (query.node) st.sql += join + ("node = " + st.Bind(std::to_string(query.node))), join = " AND ";
  if (query.since > 0)
    st.sql += join + ("(end_time IS NULL OR end_time >= " + st.Bind(Number(query.since)) + ")"), join = " AND ";
  if (!query.board.empty()) st.sql += join + ("board = " + st.Bind(query.board));
  st.sql += " ORDER BY start_time DESC, id DESC";
  if (query.limit > 0) st.sql += " LIMIT " + st.Bind(std::to_string(query.limit));
  Result r(st.Run(conn));
  if (!r.Ok()) {
    *why = ErrorText(conn);
    return 1;
  }
  out->reserve(size_t(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    CallerSession s;
    s.node = unsigned(std::strtoul(r.At(i, 0), nullptr, 10));
    s.caller = r.Text(i, 1);
    s.city = r.Text(i, 2);
    s.start = std::strtod(r.At(i, 3), nullptr);
    s.end = r.Null(i, 4) ? 0 : std::strtod(r.At(i, 4), nullptr);
    s.ended = r.Text(i, 5);
    s.seenFrom = std::strcmp(r.At(i, 6), "0") != 0;
    s.board = r.Text(i, 7);
    out->push_back(std::move(s));
  }
  return 0;
}

// One snapshot for all of it, however the watchers write meanwhile.
int HistoryPgReadStats(PGconn* conn, const StatsQuery& query, HistoryStats* out, std::string* why) {
  if (!Result(PQexec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")).Ok()) {
    *why = ErrorText(conn);
    return 1;
  }
  int rc;
  {
    FirstTimeAhead ahead;
    rc = TallyFigures(PgReads(conn, &ahead), query, out, why);
  }
  Result(PQexec(conn, rc == 0 ? "COMMIT" : "ROLLBACK"));
  return rc;
}
