// The table of provider cases against a scratch PostgreSQL server, and what
// only a database server does: connections lost and servers restarted
// between two applies, passwords kept out of messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include "platform/db/client_data_set.h"
#include "platform/db/postgresql_provider.h"
#include "tests/platform/db/cutting_proxy.h"
#include "tests/platform/db/provider_backend.h"
#include "tests/support/postgres_shared.h"

namespace tarvel_test {
namespace {

namespace db = platform::db;
using db::TClientDataSet;
using db::TPostgreSQLProvider;
using db::TUpdateMode;
using db::TVariant;

class PostgresBackend final : public ProviderBackend {
 public:
  explicit PostgresBackend(PostgresServer& server) : server_(server) {}
  std::shared_ptr<db::TProvider> Provider(const std::string& table, TUpdateMode mode) override {
    return std::make_shared<TPostgreSQLProvider>(server_.ConnectionString(), table, mode);
  }
  void Execute(const std::string& sql) override { server_.Query(sql); }
  std::string Rows(const std::string& sql) override {
    std::string rows = server_.Query(sql), out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool field_end = rows[i] == '|';
      if (field_end && i + 1 < rows.size() && rows[i + 1] == '\n') continue;
      out += field_end ? ':' : rows[i] == '\n' ? ' ' : rows[i];
    }
    return out;
  }
  std::string ColumnType(const std::string& type) const override {
    if (type == "generated key") return "serial PRIMARY KEY";
    if (type == "double") return "double precision";
    if (type == "bytes") return "bytea";
    return type;
  }
  void KeysGiven(const std::string& table, int largest) override {
    server_.Query("SELECT setval(pg_get_serial_sequence('" + table + "', 'codigo'), " + std::to_string(largest) + ")");
  }
  bool AssignsAfterLargestKey() const override { return false; }

 private:
  PostgresServer& server_;
};

// A null server passes through as a null backend with the reason in why, which
// ProviderCases::SetUp turns into a skip. The backend only refers to the server, so the server
// must outlive it.
std::unique_ptr<ProviderBackend> postgres_backend(std::string& why) {
  PostgresServer* server = SharedPostgres(why);
  return server ? std::make_unique<PostgresBackend>(*server) : nullptr;
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, ProviderCases, testing::Values(ProviderDatabase{"PostgreSQL", &postgres_backend}));

// A table "name" (codigo serial key, nome) with the row 1, Ana.
void create_table(PostgresServer& server, const std::string& name) {
  server.Query("CREATE TABLE " + name + " (codigo serial PRIMARY KEY, nome text NOT NULL);"
               "INSERT INTO " + name + " (nome) VALUES ('Ana')");
}

TEST(PostgreSQLProvider, ALostConnectionFailsOneApplyClearlyAndTheNextReconnects) {
  TARVEL_REQUIRE_POSTGRES(server);
  struct Case {
    const char* what;
    void (*lose)(PostgresServer&);
  };
  const Case cases[] = {
      {"server restarted",
       [](PostgresServer& s) {
         s.Stop();
         s.Start();
       }},
      {"connection ended",
       [](PostgresServer& s) {
         s.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");
         // Until the ended session has gone and said so to its client.
         for (int i = 0; i < 100 && s.Query("SELECT count(*) FROM pg_stat_activity WHERE backend_type ="
                                            " 'client backend' AND pid <> pg_backend_pid()") != "0|\n";
              ++i)
           ::usleep(20'000);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "perdida" + std::to_string(++n);
    create_table(*server, table);
    TClientDataSet d;
    d.SetProvider(std::make_shared<TPostgreSQLProvider>(server->TcpConnectionString(), table));
    d.Open();
    d.Edit();
    d.FieldByName("nome").SetAsString("Ana Maria");
    d.Post();
    ASSERT_EQ(d.ApplyUpdates(0), 0);

    c.lose(*server);
    d.Edit();
    d.FieldByName("nome").SetAsString("Ana Clara");
    d.Post();
    try {
      d.ApplyUpdates(0);
      ADD_FAILURE() << "the apply over a lost connection succeeded";
    } catch (const db::EDatabaseError& e) {
      const std::string message = e.Message();
      EXPECT_EQ(message.rfind("PostgreSQL provider (database \"postgres\" as \"postgres\" at 127.0.0.1:" +
                                  std::to_string(server->Port()) + "): cannot apply updates to table \"" + table +
                                  "\": ",
                              0),
                0u)
          << message;
      // The server's own words: it ended the connection.
      EXPECT_NE(message.find("terminating connection due to administrator command"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_EQ(d.ChangeCount(), 1u);  // the change log is intact
    EXPECT_EQ(server->Query("SELECT nome FROM " + table), "Ana Maria|\n");
    EXPECT_EQ(d.ApplyUpdates(0), 0);  // connects again
    EXPECT_EQ(d.ChangeCount(), 0u);
    EXPECT_EQ(server->Query("SELECT nome FROM " + table), "Ana Clara|\n");
  }
}

// The secret goes through each stage that can fail: reading the connection string, reaching the
// port, logging in, choosing the database and running SQL. Each message must still name the cause.
TEST(PostgreSQLProvider, APasswordNeverShowsInAMessage) {
  TARVEL_REQUIRE_POSTGRES(server);
  const std::string secret = "s3cr3t-Hors3";
  server->Query("DROP ROLE IF EXISTS app; CREATE ROLE app LOGIN PASSWORD '" + secret + "'");
  create_table(*server, "senhas");
  server->Query("GRANT ALL ON senhas TO app");
  // A port bound but not listening: connections to it are refused.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system for a free one. The socket
  // stays open until the loop is over, so no other program can take the port and start listening
  // on it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int closed_port = ntohs(address.sin_port);
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::string connection;
    std::string said;  // a part of the message that tells what went wrong
  };
  // In the URI cases "%zz" is not a valid percent escape, so reading the string fails right beside
  // the password. The wrong password contains the secret, so the same search catches it being
  // echoed.
  const Case cases[] = {
      {server->TcpConnectionString("app", "wrong-" + secret), "password authentication failed for user \"app\""},
      {"postgresql://app:" + secret + "%zz@127.0.0.1:" + port + "/postgres", "connection string cannot be read"},
      {"postgresql://app:\"" + secret + "\"%zz@127.0.0.1:" + port + "/postgres", "connection string cannot be read"},
      {"host=127.0.0.1 port=" + port + " password=" + secret + " dbname",
       "connection string cannot be read: missing \"=\" after \"...\""},
      {"host=127.0.0.1 port=" + port + " password=" + secret + " passwd=" + secret,
       "connection string cannot be read: invalid connection option"},
      {"host=127.0.0.1 port=" + std::to_string(closed_port) + " user=app password=" + secret, "Connection refused"},
      {server->TcpConnectionString("app", secret) + " dbname=nada", "database \"nada\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    try {
      // The constructor itself must connect and throw; no record is requested here.
      TPostgreSQLProvider provider(c.connection, "senhas");
      ADD_FAILURE() << "connected: " << c.said;
    } catch (const db::EDatabaseError& e) {
      const std::string message = e.Message();
      EXPECT_EQ(message.rfind("PostgreSQL provider", 0), 0u) << message;
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
  ::close(bound);
  // The right password connects, and a failing statement does not show it either.
  auto provider = std::make_shared<TPostgreSQLProvider>(server->TcpConnectionString("app", secret), "senhas");
  EXPECT_EQ(provider->GetRecords().records.size(), 1u);
  try {
    // The secret is part of the SQL text, so a message that quoted the statement would show it.
    provider->Execute("CREATE TABLE proibida (x int); ALTER ROLE postgres PASSWORD '" + secret + "'");
    ADD_FAILURE() << "a role without rights changed a password";
  } catch (const db::EDatabaseError& e) {
    EXPECT_EQ(e.Message().find(secret), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("permission denied"), std::string::npos) << e.Message();
  }
}

// Text handed over as a C string would end at the NUL and store just "Bia". The provider must
// instead report the row as failed, and the table must keep only Ana.
TEST(PostgreSQLProvider, ATextWithANulCharacterIsRefusedNotCutShort) {
  TARVEL_REQUIRE_POSTGRES(server);
  create_table(*server, "nulos");
  TClientDataSet d;
  d.SetProvider(std::make_shared<TPostgreSQLProvider>(server->ConnectionString(), "nulos"));
  d.Open();
  d.Append();
  // The explicit length keeps what follows the NUL: 3 letters, the NUL and 7 more characters make
  // 11. Without it the string would already end at "Bia".
  d.FieldByName("nome").SetAsString(std::string("Bia\0 e mais", 11));
  d.Post();
  std::vector<std::string> reported;
  d.OnReconcileError = [&](TClientDataSet&, const db::TReconcileError& e) {
    reported.push_back(e.message);
    return db::TReconcileAction::raSkip;
  };
  // The refusal counts as one failed record and goes to the reconcile handler instead of being
  // thrown. raSkip leaves the insert in the change log, hence the count of 1 below.
  EXPECT_EQ(d.ApplyUpdates(0), 1);
  EXPECT_EQ(reported, std::vector<std::string>{"A text value cannot hold a NUL character"});
  EXPECT_EQ(d.ChangeCount(), 1u);
  EXPECT_EQ(server->Query("SELECT nome FROM nulos"), "Ana|\n");
}

// The connection cut as the changes are committed, by a proxy between the
// provider and the server: a COMMIT the server received and carried out is
// found out after connecting again, so the change log is merged and a retry
// applies nothing twice; a COMMIT that never reached the server is a plain
// failure that kept nothing; a lone change, which has no COMMIT of its own,
// whose answer was lost is said to have an unknown outcome.
TEST(PostgreSQLProvider, ACommitWhoseAnswerIsLostIsFoundOutOrSaidToBeUnknown) {
  TARVEL_REQUIRE_POSTGRES(server);
  struct Case {
    const char* what;
    std::string pattern;  // of the client's bytes that the cut follows
    bool forward;         // whether they reach the server
    int inserts;
    enum { kApplied, kFailed, kUnknown } outcome;
    int rows_after;  // new rows in the table after the apply
  };
  const std::string commit("Q\0\0\0\x0b" "COMMIT\0", 12);
  const Case cases[] = {
      {"COMMIT reached the server", commit, true, 3, Case::kApplied, 3},
      {"COMMIT never reached the server", commit, false, 3, Case::kFailed, 0},
      // Cut as the statement runs (its values go with it), once prepared.
      {"a lone insert's answer lost", "novo-perdido", true, 1, Case::kUnknown, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "commit_perdido" + std::to_string(++n);
    create_table(*server, table);
    CuttingProxy proxy(server->Port());
    TClientDataSet d;
    d.SetProvider(std::make_shared<TPostgreSQLProvider>(
        "host=127.0.0.1 port=" + std::to_string(proxy.Port()) +
            " user=postgres dbname=postgres sslmode=disable gssencmode=disable",
        table));
    d.Open();
    for (int i = 0; i < c.inserts; ++i) {
      d.Append();
      d.FieldByName("nome").SetAsString(c.inserts == 1 ? "novo-perdido" : "novo" + std::to_string(i));
      d.Post();
    }
    auto count = [&] { return std::stoi(server->Query("SELECT count(*) - 1 FROM " + table)); };
    proxy.Arm(c.pattern, c.forward);
    try {
      EXPECT_EQ(d.ApplyUpdates(0), 0);
      EXPECT_EQ(c.outcome, Case::kApplied) << "the apply succeeded";
    } catch (const db::EUpdateOutcomeUnknown& e) {
      EXPECT_EQ(c.outcome, Case::kUnknown) << e.Message();
      EXPECT_NE(e.Message().find("is unknown"), std::string::npos) << e.Message();
    } catch (const db::EDatabaseError& e) {
      EXPECT_EQ(c.outcome, Case::kFailed) << e.Message();
      EXPECT_NE(e.Message().find("cannot apply updates to table \"" + table + "\": "), std::string::npos)
          << e.Message();
    }
    EXPECT_TRUE(proxy.Cut());
    EXPECT_EQ(count(), c.rows_after);
    EXPECT_EQ(d.ChangeCount(), c.outcome == Case::kApplied ? 0u : static_cast<std::size_t>(c.inserts));
    if (c.outcome == Case::kUnknown) continue;  // for the program to look into
    // The retry connects again and sends what was not applied, only that.
    EXPECT_EQ(d.ApplyUpdates(0), 0);
    EXPECT_EQ(d.ChangeCount(), 0u);
    EXPECT_EQ(count(), c.inserts);
  }
}

}  // namespace
}  // namespace tarvel_test
