// JSON request bodies and replies on a real server: strict decoding of bad
// input, reply bytes and escaping, re-indenting of relayed bodies.
#include "admin_test_util.h"
#include "common/json_reply.h"

#include <gtest/gtest.h>

namespace qx::admin {
namespace {

using testing::request;

// A server whose routes exercise the reply functions.
class ReplyServer {
 public:
  // Routes are registered before the handler is taken from the router. Port 0 lets the system pick
  // a free port, which tests then read through address().
  ReplyServer() {
    router_.handle("/read", [](Request& req, ResponseWriter& w) { return readName(req, w); });
    router_.handle("/error", [](Request&, ResponseWriter& w) { return writeError(w, 403, "invalid origin"); });
    router_.handle("/json", [](Request&, ResponseWriter& w) -> qx::awaitable<void> {
      qx::Json v = qx::Json::object();
      v["text"] = "<a href=\"x\">&</a>";
      v["list"] = qx::Json::array({1, 2});
      // Status 0 stands for the default, and the reply goes out as 200.
      co_await writeJSONStatus(w, 0, v);
    });
    router_.handle("/ok", [](Request&, ResponseWriter& w) -> qx::awaitable<void> {
      qx::SortedJson v = okMessage("deleted");
      co_await writeJSONStatus(w, 0, v);
    });
    router_.handle("/available", [](Request&, ResponseWriter& w) -> qx::awaitable<void> {
      qx::SortedJson v = availability(false, "name is already in use");
      co_await writeJSONStatus(w, 0, v);
    });
    router_.handle("/sorted", [](Request&, ResponseWriter& w) -> qx::awaitable<void> {
      // The members are given with b first, yet a is written first, because this type sorts its
      // keys. The qx::Json used for "/json" keeps the order of insertion.
      qx::SortedJson v = {{"b", 1}, {"a", qx::SortedJson::object()}};
      co_await writeJSONStatus(w, 201, v);
    });
    server_ = std::make_shared<qx::http::Server>(router_.handler());
    listener_ = qx::listen(testing::ex(), "127.0.0.1:0");
    // The running coroutine receives its own shared pointers to the server and listener, so both
    // outlive this object if serving has not ended yet.
    qx::spawn(testing::ex(), serve(server_, listener_), "reply server");
  }
  ~ReplyServer() { server_->close(); }
  std::string address() const { return listener_->address(); }

 private:
  static qx::awaitable<void> readName(Request& req, ResponseWriter& w) {
    std::string name;
    std::int64_t port = 0;
    qx::JsonFields f;
    f.add("name", name).add("port", port);
    // C++ does not allow co_await inside a catch block, so the text is carried out of the handler
    // and the error reply is written after it.
    std::optional<std::string> failure;
    try {
      co_await readJSON(req, f);
    } catch (const std::exception& e) {
      failure = qx::error_text(e);
    }
    if (failure) {
      co_await writeError(w, 400, *failure);
      co_return;
    }
    qx::Json v = qx::Json::object();
    v["name"] = name;
    v["port"] = port;
    co_await writeJSONStatus(w, 0, v);
  }
  static qx::awaitable<void> serve(std::shared_ptr<qx::http::Server> s, qx::ListenerPtr l) {
    // An exception that ends serving is dropped here and does not reach the spawned task's caller.
    try {
      co_await s->serve(l);
    } catch (const std::exception&) {
    }
  }
  qx::http::Router router_;
  std::shared_ptr<qx::http::Server> server_;
  qx::ListenerPtr listener_;
};

// Builds the expected bytes of an error reply: two spaces of indent and a final newline. Quotes in
// the text are escaped, while <, > and & stay as they are.
std::string errorBody(const std::string& text) { return "{\n  \"error\": " + qx::json_quote(text, qx::HtmlEscape::keep) + "\n}\n"; }

TEST(ReadJSON, BadInputGetsTheDecoderText) {
  ReplyServer srv;
  // 3 << 20 is 3,145,728 letters, well above 2 MiB (2,097,152 bytes). The reader sees a body cut
  // off inside the string, so the error is the same as in the "cut" case and does not mention
  // size.
  std::string big = "{\"name\":\"" + std::string(3 << 20, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // No bytes at all has its own text, "empty body", while a body of blanks gets the decoder's
  // message. Data after the first complete value does not fail the request.
  const Case cases[] = {
      {"empty", "", 400, errorBody("empty body")},
      {"blank", "  \n ", 400, errorBody("unexpected end of JSON input")},
      {"malformed", "{\"name\": x}", 400, errorBody("invalid character 'x' looking for beginning of value")},
      {"cut", "{\"name\": \"a", 400, errorBody("unexpected end of JSON input")},
      {"unknown field", "{\"name\":\"a\",\"extra\":1}", 400, errorBody("json: unknown field \"extra\"")},
      {"fraction", "{\"port\":22.5}", 400, errorBody("json: cannot unmarshal number 22.5 into field \"port\" of type int64")},
      {"over 2 MiB", big, 400, errorBody("unexpected end of JSON input")},
      {"trailing data ignored", "{\"name\":\"a\",\"port\":2} trailing", 200, "{\n  \"name\": \"a\",\n  \"port\": 2\n}\n"},
  };
  for (const auto& c : cases) {
    auto reply = request(srv.address(), "POST", "/read", {}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
    // Checked for failures and success alike, as both are sent as JSON.
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
}

TEST(WriteJSON, ReplyBytes) {
  ReplyServer srv;
  auto err = request(srv.address(), "GET", "/error");
  EXPECT_EQ(err.status, 403);
  EXPECT_EQ(err.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(err.body, "{\n  \"error\": \"invalid origin\"\n}\n");

  auto json = request(srv.address(), "GET", "/json");
  EXPECT_EQ(json.status, 200);
  // The HTML characters arrive unescaped and only the quotes get a backslash. Nested arrays put
  // one element on a line.
  EXPECT_EQ(json.body, "{\n  \"text\": \"<a href=\\\"x\\\">&</a>\",\n  \"list\": [\n    1,\n    2\n  ]\n}\n");

  auto sorted = request(srv.address(), "GET", "/sorted");
  EXPECT_EQ(sorted.status, 201);
  EXPECT_EQ(sorted.body, "{\n  \"a\": {},\n  \"b\": 1\n}\n");

  // The simple replies are maps: keys in byte order.
  EXPECT_EQ(request(srv.address(), "GET", "/ok").body, "{\n  \"message\": \"deleted\",\n  \"ok\": true\n}\n");
  EXPECT_EQ(request(srv.address(), "GET", "/available").body,
            "{\n  \"available\": false,\n  \"message\": \"name is already in use\"\n}\n");
}

TEST(MarshalIndentedJSON, EscapesHTMLCharacters) {
  qx::Json v = qx::Json::object();
  v["text"] = "<a>&";
  v["n"] = 1;
  EXPECT_EQ(marshalIndentedJSON(v), "{\n  \"text\": \"\\u003ca\\u003e\\u0026\",\n  \"n\": 1\n}\n");
  EXPECT_EQ(marshalIndentedJSON(qx::Json::array()), "[]\n");
}

TEST(PrettifyJSONBody, Table) {
  struct Case {
    const char* contentType;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"APPLICATION/JSON; charset=utf-8", R"({"a":1})", "{\n  \"a\": 1\n}\n"},
      {"application/json", R"({"n":1.50,"s":"\u003c<"})", "{\n  \"n\": 1.50,\n  \"s\": \"\\u003c<\"\n}\n"},
      {"application/json", "  [1, {\"x\": []}]  ", "[\n  1,\n  {\n    \"x\": []\n  }\n]\n"},
      {"text/plain", R"({"a":1})", R"({"a":1})"},
      {"application/json", "not json", "not json"},
      {"application/json", "{\"a\":1} {}", "{\"a\":1} {}"},
      {"application/json", "   ", "   "},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prettifyJSONBody(c.contentType, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace qx::admin
