// The account server's requests through the stand-in core, answered by a Python http.server on loopback that
// records what it received: method, path, headers and JSON body as sent, the answer as the UI polls it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class AccountHttp : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    port_file = (dir.path() / "port").string();
    record_file = (dir.path() / "requests.jsonl").string();
    const auto script = velmora::testing::component_dir() / "tests/oracles/api_server.py";
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(), script.string(), port_file, record_file});
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    ASSERT_TRUE(in >> port) << "the Python API server did not start";
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // Polls the answer as the UI does, 100 ms apart (real time: the server is a real process), until it is no
  // longer " "; none when the request failed.
  std::optional<std::string> answer_of(const std::string& url) {
    for (int i = 0; i < 100; ++i) {
      auto status = impl->mainGetHttpStatus(url);
      auto value = await(status);
      if (!value) {
        ADD_FAILURE() << "main_get_http_status failed: " << value.error().message;
        return std::nullopt;
      }
      if (!value->has_value() || **value != " ") return *value;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string("<still running>");
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  velmora::testing::TempDir dir;
  std::string port_file, record_file, base;
  int port = 0;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
};

TEST_F(AccountHttp, APostReachesTheServerAsSentAndItsAnswerIsPolled) {
  const std::string url = base + "/api/login";
  const json body = {{"username", "ada"}, {"id", "123456789"}, {"deviceInfo", json::object()}};
  auto sent = impl->mainHttpRequest(url, "post", body.dump(),
                                    json{{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}}.dump());
  ASSERT_TRUE(await(sent));
  auto answer = answer_of(url);
  ASSERT_TRUE(answer);
  const json reply = json::parse(*answer);
  EXPECT_EQ(reply["status_code"], 200);
  EXPECT_EQ(reply["headers"]["x-api-server"], "test");
  EXPECT_EQ(json::parse(reply["body"].get<std::string>())["path"], "/api/login");
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["method"], "POST");
  EXPECT_EQ(received[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(received[0]["headers"]["authorization"], "Bearer t0k");
  EXPECT_EQ(json::parse(received[0]["body"].get<std::string>()), body);
}

TEST_F(AccountHttp, MethodsStatusesAndFailuresAreReportedAsTheyCame) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {{"get", "/api/currentUser", 200}, {"delete", "/api/ab/1", 200}, {"get", "/api/missing", 404}};
  for (const auto& c : cases) {
    auto sent = impl->mainHttpRequest(base + c.path, c.method, std::nullopt, "{}");
    ASSERT_TRUE(await(sent));
    auto answer = answer_of(base + c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(json::parse(*answer)["status_code"], c.status) << c.path;
  }
  const auto received = requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0]["method"], "GET");
  EXPECT_EQ(received[1]["method"], "DELETE");
  EXPECT_TRUE(received[0]["body"].is_null());

  // A port nobody listens on: the answer is absent, never a success.
  server.reset();
  const std::string gone = base + "/api/login";
  auto sent = impl->mainHttpRequest(gone, "post", "{}", "{}");
  ASSERT_TRUE(await(sent));
  EXPECT_FALSE(answer_of(gone).has_value());

  // Only web addresses are requested.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto refused = impl->mainHttpRequest(url, "get", std::nullopt, "{}");
    auto result = await(refused);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().code, "INVALID_URL");
  }
}

// Servers that fail inside their answer, played by a Python socket peer: each request ends absent ("The HTTP
// request failed" to the UI), never as a success with what arrived; a server that answers whole afterwards is
// reported as usual under the same address.
TEST_F(AccountHttp, AnAnswerCutShortOrGarbledIsAFailedRequest) {
  const std::string peer_port_file = (dir.path() / "peer-port").string();
  const std::string script = R"(
import socket, sys
answers = {
    b'/short': b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"id": 1',
    b'/chunked': b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{"partial": tru',
    b'/garbage': b'\x00\x01 this is no HTTP answer\r\n\r\n',
    b'/closed': b'',
    b'/whole': b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}',
}
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 0))
server.listen(8)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(server.getsockname()[1]))
import os
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
while True:
    conn, _ = server.accept()
    request = b''
    while b'\r\n\r\n' not in request:
        data = conn.recv(4096)
        if not data:
            break
        request += data
    path = request.split(b' ')[1] if request.count(b' ') >= 2 else b''
    conn.sendall(answers.get(path, b''))
    conn.close()
)";
  velmora::testing::BackgroundProcess peer({velmora::testing::debian_python(), "-c", script, peer_port_file});
  for (int i = 0; i < 500 && !std::filesystem::exists(peer_port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int peer_port = 0;
  std::ifstream in(peer_port_file);
  ASSERT_TRUE(in >> peer_port) << "the Python peer did not start";
  const std::string peer_base = "http://127.0.0.1:" + std::to_string(peer_port);

  for (const char* path : {"/short", "/chunked", "/garbage", "/closed"}) {
    auto sent = impl->mainHttpRequest(peer_base + path, "get", std::nullopt, "{}");
    ASSERT_TRUE(await(sent)) << path;
    EXPECT_EQ(answer_of(peer_base + path), std::nullopt) << path << ": a failed request, not a success";
  }
  auto sent = impl->mainHttpRequest(peer_base + "/whole", "get", std::nullopt, "{}");
  ASSERT_TRUE(await(sent));
  auto whole = answer_of(peer_base + "/whole");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(json::parse(*whole)["status_code"], 200);
  EXPECT_EQ(json::parse(*whole)["body"], "{}");
}

// Two requests for one address overlap (two windows, or a retry while the first still runs), the UI polling by
// the address: the answer it is given is that of the request made last, whichever of the two the server answers
// first, and also when the earlier one fails. Python's threading http.server answers each request only once the
// test has let it, by a file named after its body. Before, the first request's answer, arriving while the second
// still ran, was taken for the second's, an answer arriving after the second's replaced it, and a failure of the
// first made the second read as failed.
TEST_F(AccountHttp, OnlyTheLatestRequestForAnAddressIsAnswered) {
  const std::string gated_port_file = (dir.path() / "gated-port").string();
  const std::string script = R"(
import http.server, os, sys, time
folder = sys.argv[2]
class Gated(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length'])).decode()
        open(os.path.join(folder, 'received-' + body), 'w').close()
        while not os.path.exists(os.path.join(folder, 'answer-' + body)):
            time.sleep(0.01)
        if body.startswith('broken'):
            self.close_connection = True
            self.connection.shutdown(2)
            open(os.path.join(folder, 'answered-' + body), 'w').close()
            return
        answer = body.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        self.wfile.flush()
        open(os.path.join(folder, 'answered-' + body), 'w').close()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Gated)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
server.serve_forever()
)";
  velmora::testing::BackgroundProcess gated(
      {velmora::testing::debian_python(), "-c", script, gated_port_file, dir.path().string()});
  auto wait_for_file = [&](const std::string& name) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(dir.path() / name);
  };
  ASSERT_TRUE(wait_for_file("gated-port")) << "the Python server did not start";
  int gated_port = 0;
  std::ifstream(gated_port_file) >> gated_port;
  const std::string url = "http://127.0.0.1:" + std::to_string(gated_port) + "/api/login";
  auto request = [&](const std::string& body) {
    auto sent = impl->mainHttpRequest(url, "post", body, "{}");
    ASSERT_TRUE(await(sent));
    ASSERT_TRUE(wait_for_file("received-" + body)) << body;
  };
  auto answer = [&](const std::string& body) {
    std::ofstream(dir.path() / ("answer-" + body)).close();
    ASSERT_TRUE(wait_for_file("answered-" + body)) << body;
    // The core has read the whole answer once the server is done with it; a moment to store it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  auto polled = [&]() -> std::optional<std::string> {
    auto status = impl->mainGetHttpStatus(url);
    auto value = await(status);
    if (!value) return "<main_get_http_status failed: " + value.error().message + ">";
    if (!value->has_value()) return std::nullopt;
    if (**value == " ") return std::string(" ");
    return json::parse(**value)["body"].template get<std::string>();
  };

  // The earlier request answered first: the later one is still running.
  request("first");
  request("second");
  answer("first");
  EXPECT_EQ(polled(), std::string(" "));
  answer("second");
  EXPECT_EQ(polled(), std::string("second"));

  // The later request answered first, the earlier one after it: the later one's answer stays.
  request("third");
  request("fourth");
  answer("fourth");
  EXPECT_EQ(polled(), std::string("fourth"));
  answer("third");
  EXPECT_EQ(polled(), std::string("fourth"));

  // The earlier request fails (the server closes without an answer) while the later one runs: it still runs.
  request("broken");
  request("fifth");
  answer("broken");
  EXPECT_EQ(polled(), std::string(" "));
  answer("fifth");
  EXPECT_EQ(polled(), std::string("fifth"));
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
