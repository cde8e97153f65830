// The HTTP API against a real server on a loopback port, with a core double.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "Core/AppExceptions.h"
#include "Core/AppLogs.h"
#include "Platform/Exceptions.h"
#include "Web/FakeAppCore.h"
#include "Web/HttpTestClient.h"
#include "Platform/Json.h"
#include "Web/serverHTTP.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

const char kPrKey[] = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kPubKey = "04" + std::string(128, 'c');
const char kFrom[] = "0x1111111111111111111111111111111111111111";
const char kTo[] = "0x2222222222222222222222222222222222222222";

std::string TransferBody(const std::string& AAmount = "100", const std::string& AExtra = "") {
  return std::string(R"({"from":")") + kFrom + R"(","to":")" + kTo + R"(","amount":)" + AAmount +
         R"(,"private_key":")" + kPrKey + R"(","public_key":")" + kPubKey + "\"" + AExtra + "}";
}

std::string Error(const std::string& AName, const std::string& AMessage) {
  return TJsonObjectWriter().AddText("error", AName).AddText("message", AMessage).ToString();
}

class HTTPServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-web-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FDir = pattern;
    fs::create_directories(FDir + "/logs");
    SetLogs(std::make_shared<TLog>(FDir + "/logs/", [] { return std::chrono::system_clock::now(); }));
    SetAppCore(FCore);
    FServer = std::make_unique<THTTPServer>();
    FServer->Start(0);
    FPort = FServer->Port();
    ASSERT_NE(FPort, 0);
  }

  void TearDown() override {
    FServer.reset();
    SetAppCore(nullptr);
    SetLogs(nullptr);
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  // Every line of the log so far, in file order.
  std::vector<std::string> LogLines() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(FDir + "/logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The request lines (" <- <Rn> ...") and answer lines (" -> <id> [code] ...") of the log.
  struct TLogged {
    std::vector<std::pair<std::string, std::string>> Requests;  // id, request line
    std::vector<std::pair<std::string, std::string>> Answers;   // id, "[code] body"
  };
  TLogged Logged() {
    static const std::regex request(" <- <(R[0-9]+)> (.*)$");
    static const std::regex answer(" -> <(R?[0-9]*)> (\\[[0-9]+\\] .*)$");
    TLogged logged;
    for (const auto& line : LogLines()) {
      std::smatch m;
      if (std::regex_search(line, m, request)) logged.Requests.emplace_back(m[1], m[2]);
      if (std::regex_search(line, m, answer)) logged.Answers.emplace_back(m[1], m[2]);
    }
    return logged;
  }

  size_t CountLogLines(const std::string& AText) {
    size_t count = 0;
    for (const auto& line : LogLines())
      if (line.find(AText) != std::string::npos) ++count;
    return count;
  }

  std::string FDir;
  std::shared_ptr<TFakeAppCore> FCore = std::make_shared<TFakeAppCore>();
  std::unique_ptr<THTTPServer> FServer;
  uint16_t FPort = 0;
};

struct TRouteCase {
  const char* method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

TEST_F(HTTPServerTest, RoutesMethodsAndBodyRules) {
  const std::string notSupported = Error("NOT_SUPPORTED", "method not supported");
  const std::string notFound = Error("UNKNOWN_REQUEST", "unknown request");
  const std::string parsing = Error("VALIDATION_FAILED", "request body parsing error");
  const std::string parameters = Error("VALIDATION_FAILED", "request parameters error");
  const std::string badPhrase = Error("VALIDATION_FAILED", "incorrect seed phrase");
  const TRouteCase cases[] = {
      {"GET", "/version", "", 200, R"({"version":"1.4.1"})"},
      {"GET", "/Version", "", 200, R"({"version":"1.4.1"})"},
      {"GET", "/VERSION?verbose=1&x", "", 200, R"({"version":"1.4.1"})"},
      {"GET", "/version", "ignored body", 200, R"({"version":"1.4.1"})"},
      {"POST", "/version", "", 400, notSupported},
      {"GET", "/version/", "", 404, notFound},
      {"GET", "/%76ersion", "", 404, notFound},
      {"GET", "/version%20", "", 404, notFound},
      {"GET", "http://127.0.0.1/version", "", 404, notFound},
      {"GET", "/", "", 404, notFound},
      {"POST", "/nothing", "{}", 404, notFound},
      {"GET", "/keys/recover", R"({"seed_phrase":"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"})", 400, notSupported},
      {"POST", "/keys/recover", "", 400, parsing},
      {"POST", "/keys/recover", "{} x", 400, parsing},
      {"POST", "/keys/recover", "{\"seed_phrase\":\"\xFF\"}", 400, parsing},
      {"POST", "/keys/recover", "[1]", 500, Error("UNKNOWN_ERROR", "unknown error with message:Invalid class typecast")},
      {"POST", "/keys/recover", "\"x\"", 500, Error("UNKNOWN_ERROR", "unknown error with message:Invalid class typecast")},
      {"POST", "/keys/recover", "{}", 400, parameters},
      {"POST", "/keys/recover", R"({"seed_phrase":null})", 400, parameters},
      {"POST", "/keys/recover", R"({"seed_phrase":["a"]})", 400, parameters},
      {"POST", "/keys/recover", R"({"seed_phrase":"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11"})", 400, badPhrase},
      {"POST", "/keys/recover", R"({"seed_phrase":1.50})", 400, badPhrase},
      {"GET", "/tokens/transfer", TransferBody(), 400, notSupported},
      {"POST", "/tokens/transfer", "", 400, parsing},
      {"POST", "/tokens/transfer", "[1,2]", 400, parameters},
      {"POST", "/tokens/transfer", "{}", 400, parameters},
      {"POST", "/tokens/transfer", TransferBody("1.5"), 400, parameters},
      {"POST", "/tokens/transfer", TransferBody("-1"), 400, parameters},
      {"POST", "/tokens/transfer", TransferBody("18446744073709551616"), 400, parameters},
      {"POST", "/tokens/transfer", TransferBody("true"), 400, parameters},
      {"POST", "/tokens/transfer", TransferBody(R"("0x10")"), 400, parameters},
      {"POST", "/tokens/transfer", R"({"from":"a","to":"b","amount":1,"private_key":"c"})", 400, parameters},
      {"POST", "/tokens/transfer", TransferBody(), 200, std::string(R"({"hash":")") + TFakeAppCore::kHash + "\"}"},
      {"POST", "/tokens/transfer", TransferBody(R"("100")"), 200,
       std::string(R"({"hash":")") + TFakeAppCore::kHash + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const THttpAnswer answer = Exchange(FPort, c.method, c.target, c.body);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.answer);
  }
  // The number was handed on as written.
  EXPECT_EQ(FCore->Seeds().back(), "1.50");
}

TEST_F(HTTPServerTest, AnswerHeadersOneRequestPerConnection) {
  const THttpAnswer answer = Exchange(FPort, "GET", "/version");
  EXPECT_EQ(answer.Raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.Raw;
  EXPECT_EQ(answer.Header("CONTENT-TYPE"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.Header("CONNECTION"), "close");
  EXPECT_EQ(answer.Header("CONTENT-LENGTH"), "19");
  // A second request on the same connection is not served.
  const THttpAnswer two = RawExchange(FPort,
                                      "GET /version HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(two.Body, R"({"version":"1.4.1"})");
}

TEST_F(HTTPServerTest, HeadGetsStatusAndHeadersOnlyButIsLoggedInFull) {
  const THttpAnswer version = Exchange(FPort, "HEAD", "/version");
  EXPECT_EQ(version.Status, 400);
  EXPECT_EQ(version.Header("CONTENT-LENGTH"), "0");
  EXPECT_EQ(version.Body, "");
  const THttpAnswer nothing = Exchange(FPort, "HEAD", "/nothing");
  EXPECT_EQ(nothing.Status, 404);
  EXPECT_EQ(nothing.Body, "");
  // The method is checked before the core is called: no keys are made.
  EXPECT_EQ(Exchange(FPort, "HEAD", "/keys/new").Status, 400);
  EXPECT_EQ(FCore->NewKeysCount(), 0);

  const TLogged logged = Logged();
  ASSERT_EQ(logged.Answers.size(), 3u);
  EXPECT_EQ(logged.Answers[0].second, "[400] " + Error("NOT_SUPPORTED", "method not supported"));
  EXPECT_EQ(logged.Answers[1], (std::pair<std::string, std::string>{"", "[404] " + Error("UNKNOWN_REQUEST", "unknown request")}));
}

TEST_F(HTTPServerTest, OtherMethodsGetAPlainPageAndNoLogLine) {
  for (const char* method : {"DELETE", "OPTIONS", "PUT", "PATCH", "TRACE"}) {
    SCOPED_TRACE(method);
    const THttpAnswer answer = Exchange(FPort, method, "/version", std::string(method) == "PUT" ? "{}" : "");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "<html><body>200 OK</body></html>");
  }
  const TLogged logged = Logged();
  EXPECT_TRUE(logged.Requests.empty());
  EXPECT_TRUE(logged.Answers.empty());
}

TEST_F(HTTPServerTest, NewKeysAreRecoveredFromTheirPhrase) {
  for (const char* method : {"GET", "POST"}) {
    const THttpAnswer made = Exchange(FPort, method, "/keys/new");
    ASSERT_EQ(made.Status, 200);
    const TJsonValue keys = ParseJson(made.Body);
    ASSERT_EQ(keys.Members().size(), 4u);
    EXPECT_EQ(keys.Members()[0].first, "seed_phrase");
    EXPECT_EQ(keys.Members()[1].first, "private_key");
    EXPECT_EQ(keys.Members()[2].first, "public_key");
    EXPECT_EQ(keys.Members()[3].first, "address");

    // Duplicates: the first "seed_phrase" counts.
    const std::string body =
        TJsonObjectWriter().AddText("seed_phrase", keys.Find("seed_phrase")->Text()).AddText("seed_phrase", "x").ToString();
    const THttpAnswer recovered = Exchange(FPort, "POST", "/keys/recover", body);
    ASSERT_EQ(recovered.Status, 200);
    EXPECT_EQ(recovered.Body, TJsonObjectWriter()
                                  .AddText("private_key", keys.Find("private_key")->Text())
                                  .AddText("public_key", keys.Find("public_key")->Text())
                                  .AddText("address", keys.Find("address")->Text())
                                  .ToString());
  }
  EXPECT_EQ(FCore->NewKeysCount(), 2);
}

TEST_F(HTTPServerTest, FormBodiesReachTheHandlersEmpty) {
  const std::string form = "application/X-WWW-Form-Urlencoded ; charset=utf-8";
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/recover", R"({"seed_phrase":"a"})", form).Body,
            Error("VALIDATION_FAILED", "request body parsing error"));
  EXPECT_EQ(Exchange(FPort, "POST", "/tokens/transfer", TransferBody(), form).Body,
            Error("VALIDATION_FAILED", "request body parsing error"));
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/new", "a=b", form).Status, 200);
  // Large form bodies and multipart bodies are no different.
  const std::string bigForm = "a=" + std::string(20000, 'b');
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/recover", bigForm, form).Body,
            Error("VALIDATION_FAILED", "request body parsing error"));
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/new", bigForm, form).Status, 200);
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  const std::string parts = "--XyZ\r\nContent-Disposition: form-data; name=\"seed_phrase\"\r\n\r\nabc\r\n--XyZ--\r\n";
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/recover", parts, multipart).Body,
            Error("VALIDATION_FAILED", "request body parsing error"));
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/new", parts, multipart).Status, 200);
}

TEST_F(HTTPServerTest, TransferHandsTheMembersOnAsWritten) {
  // Keys as JSON numbers keep every digit; other members are ignored; the
  // first of duplicates counts; a missing smart address is empty.
  const std::string body = std::string(R"({"from":")") + kFrom + R"(","to":")" + kTo +
                           R"(","amount":18446744073709551615,"amount":1,"private_key":)" + kPrKey +
                           R"(,"public_key":")" + kPubKey + R"(","extra":[1]})";
  EXPECT_EQ(Exchange(FPort, "POST", "/tokens/transfer", body).Status, 200);
  EXPECT_EQ(Exchange(FPort, "POST", "/tokens/transfer", TransferBody("7", R"(,"smart_address":"0xs")")).Status, 200);
  const auto transfers = FCore->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].From, kFrom);
  EXPECT_EQ(transfers[0].To, kTo);
  EXPECT_EQ(transfers[0].Amount, UINT64_MAX);
  EXPECT_EQ(transfers[0].PrKey, kPrKey);
  EXPECT_EQ(transfers[0].PubKey, kPubKey);
  EXPECT_EQ(transfers[0].SmartAddr, "");
  EXPECT_EQ(transfers[1].Amount, 7u);
  EXPECT_EQ(transfers[1].SmartAddr, "0xs");
}

TEST_F(HTTPServerTest, TransferResultsAndCoreFailures) {
  struct TCase {
    const char* name;
    TFakeAppCore::TTransferFunc core;
    int status;
    std::string body;
  };
  const TCase cases[] = {
      {"same addresses", [](const auto&) -> std::string { throw ESameAddressesError(); }, 400,
       R"({"error":"SAME_ADDRESSES","message":""})"},
      {"bad from", [](const auto&) -> std::string { throw EValidError("invalid address \"from\""); }, 400,
       R"({"error":"VALIDATION_FAILED","message":"invalid address \"from\""})"},
      {"bad sign", [](const auto&) -> std::string { throw EInvalidSignError("x"); }, 400,
       R"({"error":"INVALID_SIGN","message":"signature not verified"})"},
      {"no validator", [](const auto&) -> std::string { throw EValidatorDidNotAnswerError("x"); }, 500,
       R"({"error":"VALIDATOR_DID_NOT_ANSWER","message":"validator did not answer, try later"})"},
      {"socket", [](const auto&) -> std::string { throw ESocketError("reset"); }, 500,
       R"({"error":"SERVER_DID_NOT_RESPOND","message":"server did not respond, try later"})"},
      {"too many waiting", [](const auto&) -> std::string { throw EServerBusyError("x"); }, 503,
       R"({"error":"SERVER_DID_NOT_RESPOND","message":"too many transfers waiting, try later"})"},
      {"empty answer", [](const auto&) -> std::string { throw ERangeError(); }, 500,
       R"({"error":"UNKNOWN_ERROR","message":"unknown error with message:Range check error"})"},
      {"std failure", [](const auto&) -> std::string { throw std::bad_alloc(); }, 500,
       R"({"error":"UNKNOWN_ERROR","message":"unknown error with message:std::bad_alloc"})"},
      // Whatever text the core returns is escaped by the answer rules.
      {"odd text", [](const auto&) { return std::string("a/b\"c\\\x04\xC3\xA9"); }, 200,
       "{\"hash\":\"a\\/b\\\"c\\\\\\u0004\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FCore->SetOnTransfer(c.core);
    const THttpAnswer answer = Exchange(FPort, "POST", "/tokens/transfer", TransferBody());
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.body);
  }
}

TEST_F(HTTPServerTest, MissingCoreIsAnInternalError) {
  SetAppCore(nullptr);
  const THttpAnswer answer = Exchange(FPort, "GET", "/version");
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, Error("UNKNOWN_ERROR", "unknown error with message:Node core is not available"));
}

TEST_F(HTTPServerTest, BodyLimits) {
  // Over 1 MiB: refused, the body read and dropped rather than kept.
  const THttpAnswer big = RawExchange(FPort, "POST /keys/recover HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" +
                                                 std::string(1048577, ' '));
  EXPECT_EQ(big.Status, 413);
  // A chunked body would slip past the cap.
  const THttpAnswer chunked = RawExchange(
      FPort, "POST /keys/recover HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Status, 411);
  EXPECT_TRUE(Logged().Requests.empty());

  // A body just under the cap is served (and refused by the handler).
  const std::string padded = "{\"seed_phrase\":\"" + std::string(1048576 - 18, 'a') + "\"}";
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_EQ(Exchange(FPort, "POST", "/keys/recover", padded).Body, Error("VALIDATION_FAILED", "incorrect seed phrase"));
}

TEST_F(HTTPServerTest, HostileRequestsEndTheirConnectionOnly) {
  const std::string head = "GET /version HTTP/1.1\r\nHost: x\r\n";
  struct TCase {
    const char* name;
    std::string request;
    int status;
  };
  const TCase cases[] = {
      {"unknown method", "FOO /version HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /version\r\n\r\n", 400},
      {"bare line ends", "GET /version HTTP/1.1\nHost: x\n\n", 400},
      {"nul in the target", std::string("GET /ver\0sion HTTP/1.1\r\n\r\n", 27), 400},
      {"empty request", "\r\n\r\n", 400},
      // A compressed body would be inflated past the size cap.
      {"compressed body", "POST /keys/recover HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawExchange(FPort, c.request).Status, c.status);
  }
  // The head is not buffered without bound: a header line with no end, and
  // endless headers, are cut off at 64 KiB.
  const std::string longLine = head + "X-Long: " + std::string(2 << 20, 'a');
  std::string manyHeaders = head;
  for (int i = 0; i < 100000; ++i) manyHeaders += "X-" + std::to_string(i) + ": b\r\n";
  for (const std::string* request : std::initializer_list<const std::string*>{&longLine, &manyHeaders}) {
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, *request + "\r\n");  // fails once the server has given up
    const THttpAnswer answer = ParseAnswer(ReadToEnd(fd));
    close(fd);
    EXPECT_NE(answer.Status, 200);
    // When the answer reaches the client before the connection closes.
    if (!answer.Raw.empty()) {
      EXPECT_EQ(answer.Body, Error("VALIDATION_FAILED", "malformed request"));
    }
  }
  EXPECT_TRUE(Logged().Requests.empty());
  EXPECT_EQ(Exchange(FPort, "GET", "/version").Body, R"({"version":"1.4.1"})");
}

TEST_F(HTTPServerTest, FramingIsStrictAndRefusedAtOnce) {
  struct TCase {
    const char* name;
    std::string request;
    int status;
  };
  const std::string post = "POST /keys/new HTTP/1.1\r\nHost: x\r\n";
  const TCase cases[] = {
      {"the same length twice", post + "Content-Length: 2\r\ncontent-length: 02\r\n\r\n{}", 200},
      {"blanks around the length", post + "Content-Length: \t2 \r\n\r\n{}", 200},
      {"two lengths that differ", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"a plus sign", post + "Content-Length: +2\r\n\r\n{}", 400},
      {"hexadecimal", post + "Content-Length: 0x2\r\n\r\n{}", 400},
      {"letters", post + "Content-Length: abc\r\n\r\n", 400},
      {"no digits", post + "Content-Length: \r\n\r\n", 400},
      {"a list", post + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"on a GET", "GET /version HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      // The body is never sent: the answer must not wait for it.
      {"negative", post + "Content-Length: -1\r\n\r\n", 413},
      {"over the body cap", post + "Content-Length: 1048577\r\n\r\n", 413},
      {"beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"over the cap, expecting 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"a NUL in a header", post + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"a header without a colon", post + "X-A b\r\n\r\n", 400},
      {"a header without a name", post + ": b\r\n\r\n", 400},
      {"a blank before the colon", post + "Content-Length : 2\r\n\r\n{}", 400},
      {"a folded header", post + "X-A: a\r\n b\r\n\r\n", 400},
      {"a carriage return inside a header", post + "X-A: a\rb\r\n\r\n", 400},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(RawExchange(FPort, c.request).Status, c.status);
    // The old wait for a body that never comes took 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    if (c.status == 200) ++served;
  }
  // Refused requests never reach the dispatcher.
  EXPECT_EQ(Logged().Requests.size(), served);
  EXPECT_EQ(FCore->NewKeysCount(), static_cast<int>(served));
}

// A request refused before the dispatcher, by the framing checks, the body
// rules or cpp-httplib's own reading of the request, is answered with the same
// JSON error body as every other failure, its length stated; HEAD with none.
TEST_F(HTTPServerTest, RefusalsCarryTheJsonErrorBody) {
  const std::string post = "POST /keys/recover HTTP/1.1\r\nHost: x\r\n";
  const std::string malformed = Error("VALIDATION_FAILED", "malformed request");
  const std::string tooLarge = Error("VALIDATION_FAILED", "request too large");
  struct TCase {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const TCase cases[] = {
      {"lengths that differ", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, malformed},
      {"a length not in digits", post + "Content-Length: 0x2\r\n\r\n{}", 400, malformed},
      {"a header without a colon", post + "X-A b\r\n\r\n", 400, malformed},
      {"on a GET", "GET /version HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400, malformed},
      {"expecting 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 1x\r\n\r\n", 400, malformed},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", 413, tooLarge},
      {"over the body cap", post + "Content-Length: 1048577\r\n\r\n", 413, tooLarge},
      {"over the cap, expecting 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n",
       413, tooLarge},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411,
       Error("NOT_SUPPORTED", "transfer coding not supported")},
      {"compressed", post + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 415,
       Error("NOT_SUPPORTED", "content coding not supported")},
      // Refused inside cpp-httplib, before any check of the node's.
      {"an unknown method", "FOO /version HTTP/1.1\r\n\r\n", 400, malformed},
      {"no version", "GET /version\r\n\r\n", 400, malformed},
      {"bare line ends", "GET /version HTTP/1.1\nHost: x\n\n", 400, malformed},
      {"a target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414,
       Error("VALIDATION_FAILED", "request target too long")},
      {"a range that is no range", "GET /version HTTP/1.1\r\nRange: bytes=x\r\n\r\n", 416,
       Error("VALIDATION_FAILED", "malformed range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const THttpAnswer answer = RawExchange(FPort, c.request);
    EXPECT_EQ(answer.Status, c.status) << answer.Raw;
    EXPECT_EQ(answer.Body, c.body);
    EXPECT_EQ(answer.Header("CONTENT-LENGTH"), std::to_string(c.body.size()));
    EXPECT_EQ(answer.Header("CONTENT-TYPE"), "text/html; charset=utf-8");
  }
  const THttpAnswer head = RawExchange(FPort, "HEAD /version HTTP/1.1\r\nContent-Length: 1x\r\n\r\n");
  EXPECT_EQ(head.Status, 400);
  EXPECT_EQ(head.Header("CONTENT-LENGTH"), "0");
  EXPECT_EQ(head.Body, "");
  EXPECT_TRUE(Logged().Requests.empty());
}

TEST_F(HTTPServerTest, DeepBodiesAreRefusedAsMalformed) {
  const auto arrays = [](size_t ADepth) { return std::string(ADepth, '[') + std::string(ADepth, ']'); };
  const std::string parseError = Error("VALIDATION_FAILED", "request body parsing error");
  struct TCase {
    const char* target;
    std::string body;
    int status;
    std::string answer;  // empty: not checked
  };
  const TCase cases[] = {
      // As deep as allowed: read, then refused for what it is.
      {"/keys/recover", arrays(kMaxJsonDepth), 500, ""},
      {"/keys/recover", R"({"seed_phrase":)" + arrays(kMaxJsonDepth - 1) + "}", 400,
       Error("VALIDATION_FAILED", "request parameters error")},
      {"/keys/recover", arrays(kMaxJsonDepth + 1), 400, parseError},
      {"/keys/recover", std::string(1 << 20, '['), 400, parseError},
      {"/tokens/transfer", R"({"from":)" + arrays(kMaxJsonDepth) + "}", 400, parseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body.substr(0, 20));
    const THttpAnswer answer = Exchange(FPort, "POST", c.target, c.body);
    EXPECT_EQ(answer.Status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.Body, c.answer);
    }
  }
}

// Kilobytes of a line of /proc/self/status.
size_t StatusKb(const std::string& AName) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(AName + ":", 0) == 0) return std::stoul(line.substr(AName.size() + 1));
  return 0;
}

TEST_F(HTTPServerTest, ParallelDeepBodiesKeepMemoryBounded) {
  // Each body alone would once have built a tree of over 150 MB.
  const std::string body(1 << 20, '[');
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the present size
  const size_t before = StatusKb("VmHWM");
  ASSERT_GT(before, 0u);
  // The clients share the one body, so that the rise is the server's.
  const auto post = [&] {
    const int fd = ConnectLoopback(FPort);
    SendAll(fd, "POST /keys/recover HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    SendAll(fd, body);
    const THttpAnswer answer = ParseAnswer(ReadToEnd(fd));
    close(fd);
    return answer.Status;
  };
  std::vector<std::future<int>> requests;
  for (int i = 0; i < 32; ++i) requests.push_back(std::async(std::launch::async, post));
  for (auto& request : requests) EXPECT_EQ(request.get(), 400);
  const size_t rise = StatusKb("VmHWM") - before;
  EXPECT_LT(rise, 100u * 1024) << "peak rise in kB";
}

TEST(HTTPServerCapTest, SlowClientsCannotKeepOutARequestSentAtOnce) {
  SetAppCore(std::make_shared<TFakeAppCore>());
  const size_t cap = 4;
  THTTPServer server(cap);
  server.Start(0);
  // Many more slow clients than the cap, each with half a request line sent.
  std::vector<int> slow;
  for (size_t i = 0; i < 6 * cap; ++i) {
    slow.push_back(ConnectLoopback(server.Port()));
    ASSERT_GE(slow.back(), 0);
    SendAll(slow.back(), "GET /vers");
  }
  for (int i = 0; i < 10; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(server.Port(), "GET", "/version").Body, R"({"version":"1.4.1"})");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  }
  // The oldest slow client was closed to make room, at once rather than after
  // the 30 s a request may take.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(slow.front()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  for (int fd : slow) close(fd);
  server.Stop();
  SetAppCore(nullptr);
}

TEST(HTTPServerCapTest, BeyondTheCapOfBusyRequestsNewConnectionsAreRefusedAtOnce) {
  auto core = std::make_shared<TFakeAppCore>();
  SetAppCore(core);
  const size_t cap = 2;
  THTTPServer server(cap);
  server.Start(0);
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  core->SetOnTransfer([&](const auto&) {
    std::unique_lock<std::mutex> guard(lock);
    ++entered;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
    return std::string("done");
  });
  std::vector<std::future<THttpAnswer>> busy;
  for (size_t i = 0; i < cap; ++i)
    busy.push_back(std::async(std::launch::async,
                              [&] { return Exchange(server.Port(), "POST", "/tokens/transfer", TransferBody()); }));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered == static_cast<int>(cap); }));
  }
  // Every place is taken by a request in its handler: the next connection is
  // closed at once, with a 503 at most, and the accepting goes on.
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const THttpAnswer refused = Exchange(server.Port(), "GET", "/version");
    EXPECT_TRUE(refused.Raw.empty() || refused.Status == 503) << refused.Raw;
    if (!refused.Raw.empty()) {
      EXPECT_EQ(refused.Body, Error("SERVER_DID_NOT_RESPOND", "too many connections, try later"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  changed.notify_all();
  for (auto& request : busy) EXPECT_EQ(request.get().Body, R"({"hash":"done"})");
  EXPECT_EQ(Exchange(server.Port(), "GET", "/version").Status, 200);
  server.Stop();
  SetAppCore(nullptr);
}

TEST_F(HTTPServerTest, StopClosesConnectionsStillReadingTheirRequest) {
  const int idle = ConnectLoopback(FPort);
  const int partial = ConnectLoopback(FPort);
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  SendAll(partial, "POST /keys/new HTTP/1.1\r\nHost: x\r\n");
  // Connections are accepted in order: once a later one is answered, both
  // have been accepted.
  ASSERT_EQ(Exchange(FPort, "GET", "/version").Status, 200);
  const auto before = std::chrono::steady_clock::now();
  FServer->Stop();
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(ReadToEnd(partial), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  close(idle);
  close(partial);
  // The request never reached the dispatcher.
  EXPECT_EQ(FCore->NewKeysCount(), 0);
  EXPECT_EQ(Logged().Requests.size(), 1u);
}

TEST_F(HTTPServerTest, PostWithoutContentLengthHasAnEmptyBody) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(FPort, "POST /keys/new HTTP/1.1\r\nHost: x\r\n\r\n").Status, 200);
  EXPECT_EQ(RawExchange(FPort, "POST /keys/recover HTTP/1.1\r\nHost: x\r\n\r\n").Body,
            Error("VALIDATION_FAILED", "request body parsing error"));
  EXPECT_EQ(RawExchange(FPort, "POST /nothing?a=b HTTP/1.1\r\nHost: x\r\n\r\n").Status, 404);
  EXPECT_EQ(RawExchange(FPort, "PATCH /version HTTP/1.1\r\nHost: x\r\n\r\n").Status, 200);
  // Answered at once, not after cpp-httplib's read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(Logged().Answers.size(), 3u);
}

TEST_F(HTTPServerTest, ExpectContinueIsAnswered) {
  const int fd = ConnectLoopback(FPort);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"seed_phrase":"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"})";
  SendAll(fd, "POST /keys/recover HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  char buf[64] = {};
  const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 100 Continue", 0), 0u);
  SendAll(fd, body);
  const THttpAnswer answer = ParseAnswer(ReadToEnd(fd));
  close(fd);
  EXPECT_EQ(answer.Status, 200);
}

TEST_F(HTTPServerTest, LogLinesPairRequestsAndAnswersAndHideSecrets) {
  Exchange(FPort, "GET", "/version?x=1");
  Exchange(FPort, "GET", "/nothing");
  Exchange(FPort, "POST", "/keys/recover", "[1]");
  Exchange(FPort, "GET", "/keys/new?seed_phrase=a%20b&Private_Key=c&other=d");
  Exchange(FPort, "POST", "/keys/recover", R"({"seed_phrase":"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"})");

  const TLogged logged = Logged();
  ASSERT_EQ(logged.Requests.size(), 5u);
  ASSERT_EQ(logged.Answers.size(), 5u);
  EXPECT_EQ(logged.Requests[0].second, "GET /version?x=1 HTTP/1.1");
  EXPECT_EQ(logged.Answers[0].second, R"([200] {"version":"1.4.1"})");
  EXPECT_EQ(logged.Answers[0].first, logged.Requests[0].first);
  // No handler ran: an empty id.
  EXPECT_EQ(logged.Answers[1].first, "");
  // A handler that raised had already set its id.
  EXPECT_EQ(logged.Answers[2].first, logged.Requests[2].first);
  EXPECT_EQ(logged.Requests[3].second, "GET /keys/new?seed_phrase=***&Private_Key=***&other=d HTTP/1.1");
  EXPECT_EQ(logged.Answers[3].second.rfind(R"([200] {"seed_phrase":"***","private_key":"***","public_key":"04bbb)", 0),
            0u)
      << logged.Answers[3].second;
  EXPECT_EQ(logged.Answers[4].second.find(std::string(63, 'a')), std::string::npos);
  EXPECT_NE(logged.Answers[4].second.find(R"({"private_key":"***","public_key":"04bbb)"), std::string::npos);
}

TEST_F(HTTPServerTest, ConcurrentRequestsCarryTheirOwnThreadIds) {
  // Both transfers wait for each other, so they are served at the same time.
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  FCore->SetOnTransfer([&](const TFakeAppCore::TTransfer& ATransfer) {
    std::unique_lock<std::mutex> guard(lock);
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(guard, std::chrono::seconds(5), [&] { return waiting == 2; });
    return "H" + ATransfer.SmartAddr;
  });
  auto first = std::async(std::launch::async, [&] {
    return Exchange(FPort, "POST", "/tokens/transfer", TransferBody("1", R"(,"smart_address":"1")"));
  });
  auto second = std::async(std::launch::async, [&] {
    return Exchange(FPort, "POST", "/tokens/transfer", TransferBody("2", R"(,"smart_address":"2")"));
  });
  EXPECT_EQ(first.get().Body, R"({"hash":"H1"})");
  EXPECT_EQ(second.get().Body, R"({"hash":"H2"})");

  const TLogged logged = Logged();
  ASSERT_EQ(logged.Requests.size(), 2u);
  ASSERT_EQ(logged.Answers.size(), 2u);
  EXPECT_NE(logged.Requests[0].first, logged.Requests[1].first);
  for (const auto& answer : logged.Answers)
    EXPECT_TRUE(answer.first == logged.Requests[0].first || answer.first == logged.Requests[1].first) << answer.first;
  EXPECT_NE(logged.Answers[0].first, logged.Answers[1].first);
}

// Clients that come back to back keep the connection threads busy, so that
// most connections are accepted by a thread come free rather than by the
// accepting thread: every one is still answered, and logged, once.
TEST_F(HTTPServerTest, BackToBackClientsAreEachAnsweredOnce) {
  constexpr int kClients = 16;
  constexpr int kRequests = 25;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::async(std::launch::async, [this] {
      int answered = 0;
      for (int i = 0; i < kRequests; ++i) {
        const THttpAnswer answer = Exchange(FPort, "GET", "/version");
        if (answer.Status == 200 && answer.Body == R"({"version":"1.4.1"})") ++answered;
      }
      return answered;
    }));
  for (auto& client : clients) EXPECT_EQ(client.get(), kRequests);
  const TLogged logged = Logged();
  EXPECT_EQ(logged.Requests.size(), static_cast<size_t>(kClients * kRequests));
  EXPECT_EQ(logged.Answers.size(), static_cast<size_t>(kClients * kRequests));
}

TEST_F(HTTPServerTest, StartStopAndThePort) {
  EXPECT_EQ(CountLogLines(" -- HTTP server started"), 1u);
  // A second server cannot share the port, and says nothing of starting.
  THTTPServer second;
  try {
    second.Start(FPort);
    ADD_FAILURE() << "second server started";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket to port " + std::to_string(FPort) + ": Address already in use");
  }
  EXPECT_EQ(CountLogLines(" -- HTTP server started"), 1u);

  FServer->Stop();
  FServer->Stop();
  EXPECT_EQ(CountLogLines(" -- HTTP server stoped"), 2u);
  EXPECT_LT(ConnectLoopback(FPort), 0);
  // Stop logs even when the server never listened.
  THTTPServer never;
  never.Stop();
  EXPECT_EQ(CountLogLines(" -- HTTP server stoped"), 3u);

  // Started again on the same port, it serves again.
  for (int round = 0; round < 3; ++round) {
    FServer->Start(FPort);
    EXPECT_EQ(Exchange(FPort, "GET", "/version").Body, R"({"version":"1.4.1"})");
    FServer->Stop();
  }
  EXPECT_EQ(CountLogLines(" -- HTTP server started"), 4u);
}

// Counts the entries of a /proc/self folder.
size_t CountEntries(const char* AFolder) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(AFolder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Waits up to 10 s for the threads of the process to come down to AThreads:
// a thread that has let go of the server may still be leaving the system's list.
size_t WaitForThreads(size_t AThreads) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t threads;
  while ((threads = CountEntries("/proc/self/task")) > AThreads && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  return threads;
}

TEST_F(HTTPServerTest, NothingIsLeftBehindAfterStopAndDestruction) {
  FServer.reset();
  const size_t threads = CountEntries("/proc/self/task");
  const size_t descriptors = CountEntries("/proc/self/fd");
  {
    THTTPServer server;
    server.Start(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(server.Port(), "GET", "/version").Status, 200);
    const int idle = ConnectLoopback(server.Port());  // still open at Stop
    const int partial = ConnectLoopback(server.Port());
    SendAll(partial, "GET /version HTTP/1.1\r\n");
    EXPECT_EQ(Exchange(server.Port(), "GET", "/version").Status, 200);  // both accepted
    server.Stop();
    close(idle);
    close(partial);
  }
  // The destructor has waited for every connection; descriptors are closed
  // before that, threads leave the system's list a moment after.
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(WaitForThreads(threads), threads);
}

TEST_F(HTTPServerTest, StopDoesNotWaitForRequestsInFlight) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  FCore->SetOnTransfer([&](const auto&) {
    entered.set_value();
    released.wait();
    return std::string("late");
  });
  auto pending = std::async(std::launch::async, [&] { return Exchange(FPort, "POST", "/tokens/transfer", TransferBody()); });
  entered.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  FServer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  release.set_value();
  // The request in flight still gets its answer.
  EXPECT_EQ(pending.get().Body, R"({"hash":"late"})");
}

// The core owns the server; when a request in flight holds the last reference
// to the core, the server is destroyed on its own connection thread. The
// answer must still go out, with nothing freed under the running thread.
TEST(HTTPServerLifetimeTest, ReleasedFromItsOwnConnectionThread) {
  // A sanitizer's run time may start a thread of its own with the process's
  // first (the thread sanitizer does): one started first leaves the server's
  // threads alone to come and go between the counts.
  std::thread([] {}).join();
  const size_t threads = CountEntries("/proc/self/task");
  struct TOwningCore : TFakeAppCore {
    std::unique_ptr<THTTPServer> Server = std::make_unique<THTTPServer>();
  };
  auto core = std::make_shared<TOwningCore>();
  core->Server->Start(0);
  const uint16_t port = core->Server->Port();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  core->SetOnTransfer([&](const auto&) {
    entered.set_value();
    released.wait();
    return std::string("done");
  });
  SetAppCore(core);
  auto pending = std::async(std::launch::async, [&] { return Exchange(port, "POST", "/tokens/transfer", TransferBody()); });
  entered.get_future().wait();
  core->Server->Stop();
  SetAppCore(nullptr);
  core.reset();  // the handler now holds the only reference
  release.set_value();
  EXPECT_EQ(pending.get().Body, R"({"hash":"done"})");
  // The server is freed by a thread of its own once the connection has ended,
  // and that thread leaves too. The count at the start may still hold a thread
  // of an earlier test on its way out, so none beyond it may remain.
  EXPECT_LE(WaitForThreads(threads), threads);
}

}  // namespace
}  // namespace kelto
