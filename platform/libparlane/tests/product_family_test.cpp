// The product home's records in the stand-in core, driven through the UI's bridge: the lists and peer keys the
// backdoor sets, the pairing stages and the connection check of a paired target, the incoming request's countdown
// on the core's clock and its decisions, forgetting records, the installer's test root, and the loopback peer's
// system login (the decisions and forget values read back by Python's json).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class ProductFamily : public CoreFixture {
 protected:
  std::string get(const std::string& key) { return impl->mainGetCommonSync(key).value_or("<failed>"); }
  std::string set(const std::string& key, const std::string& value) {
    auto written = impl->mainSetCommon(key, value);
    EXPECT_TRUE(await(written)) << key;
    return get("velmora-setting-result");
  }
  void command(const json& c) { ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str())) << c; }
  json product_state() { return json::parse(product_state_text()); }
  // The report as the core wrote it, its members in their order.
  std::string product_state_text() {
    char* text = backdoor->parlane_test_product_state();
    std::string out = text;
    backdoor->parlane_test_free(text);
    return out;
  }
};

TEST_F(ProductFamily, ListsAndPeerKeysAreWhatTheBackdoorSet) {
  EXPECT_EQ(get("velmora-devices"), "[]");
  EXPECT_EQ(get("velmora-recent-devices"), "[]");
  EXPECT_EQ(get("velmora-session-peer-key:10.0.0.2"), "");
  const json lan = json::array({{{"id", "lan-1"}, {"address", "10.0.0.2"}, {"name", "Desk"}}});
  const json recent = json::array({{{"address", "10.0.0.3"}, {"role", "controller"}, {"online", true}}});
  command({{"devices", lan}});
  command({{"recent", recent}});
  command({{"peer_keys", {{"10.0.0.2", "K-desk"}, {"lan-1", "K-desk"}}}});
  EXPECT_EQ(json::parse(get("velmora-devices")), lan);
  EXPECT_EQ(json::parse(get("velmora-recent-devices")), recent);
  EXPECT_EQ(get("velmora-session-peer-key:lan-1"), "K-desk");
  for (const char* bad : {R"({"devices":{}})", R"({"peer_keys":{"a":1}})", R"({"unknown":1})", R"({"a":1,"b":2})"}) {
    EXPECT_FALSE(backdoor->parlane_test_product(bad)) << bad;
  }
}

TEST_F(ProductFamily, PairingMovesThroughItsStagesAndAPairedTargetPassesTheCheck) {
  command({{"require_pairing", true}});
  EXPECT_EQ(get("velmora-connection-check:127.0.0.1"), "pair-required");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "intro");
  EXPECT_FALSE(backdoor->parlane_test_product(R"({"pairing_stage":{"stage":"waiting"}})")) << "no pairing under way";
  EXPECT_NE(set("velmora-pair-request", ""), "");
  ASSERT_EQ(set("velmora-pair-request", "127.0.0.1"), "");
  json pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["stage"], "contacting");
  const std::string code = pairing["code"];
  EXPECT_FALSE(code.empty());
  EXPECT_NE(set("velmora-pair-confirm", pairing["id"]), "") << "not approved yet";
  command({{"pairing_stage", {{"stage", "waiting"}}}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "waiting");
  command({{"pairing_stage", {{"stage", "approved"}}}});
  pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["code"], code) << "the code stays with the pairing";
  EXPECT_NE(set("velmora-pair-confirm", "another-id"), "");
  EXPECT_EQ(set("velmora-pair-confirm", pairing["id"]), "");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "paired");
  EXPECT_EQ(get("velmora-connection-check:127.0.0.1"), "");
  EXPECT_EQ(get("velmora-connection-check:10.0.0.9"), "pair-required");

  // An error of the other side, then a cancel of the next attempt.
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.9"), "");
  command({{"pairing_stage", {{"stage", "error"}, {"error", "对方拒绝了配对"}}}});
  pairing = json::parse(get("velmora-pairing-state"));
  EXPECT_EQ(pairing["error"], "对方拒绝了配对");
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.9"), "");
  pairing = json::parse(get("velmora-pairing-state"));
  auto cancelled = impl->mainSetCommon("velmora-pair-cancel", pairing["id"]);
  ASSERT_TRUE(await(cancelled));
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "cancelled");
  EXPECT_EQ(get("velmora-connection-check:10.0.0.9"), "pair-required");
}

TEST_F(ProductFamily, PairingStagesCanFollowTheCoresClock) {
  command({{"pairing_by_clock", true}});
  ASSERT_EQ(set("velmora-pair-request", "10.0.0.4"), "");
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "contacting");
  command({{"advance_ms", 1500}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "waiting");
  command({{"advance_ms", 2000}});
  EXPECT_EQ(json::parse(get("velmora-pairing-state"))["stage"], "approved");
}

TEST_F(ProductFamily, IncomingRequestCountsDownOnTheCoresClockAndTakesOneDecision) {
  EXPECT_EQ(get("velmora-incoming-pair"), "null") << "nothing pending is JSON null";
  command({{"incoming", {{"id", "in-1"}, {"address", "10.0.0.7"}, {"code", "123 456"}, {"seconds", 90},
                         {"controller_key", "ck-7"}}}});
  json pending = json::parse(get("velmora-incoming-pair"));
  EXPECT_EQ(pending["id"], "in-1");
  EXPECT_EQ(pending["remaining"], 90);
  EXPECT_FALSE(pending.contains("controller_key"));
  command({{"advance_ms", 30000}});
  EXPECT_EQ(json::parse(get("velmora-incoming-pair"))["remaining"], 60);
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-0","allow":true})"), "配对请求已失效");
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-1","allow":"yes"})"), "确认内容无效");
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"in-1","allow":true})"), "");
  EXPECT_EQ(get("velmora-incoming-pair"), "null");
  const json recent = json::parse(get("velmora-recent-devices"));
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["role"], "controlled");
  EXPECT_EQ(recent[0]["controller_key"], "ck-7");

  // A request lapses when its seconds are over. The core's clock is the real one plus the advances, so the
  // checks leave the real time between two calls half a second: a part of a second left still reads 1.
  command({{"incoming", {{"id", "in-2"}, {"address", "10.0.0.8"}, {"seconds", 5}}}});
  command({{"advance_ms", 4500}});
  EXPECT_EQ(json::parse(get("velmora-incoming-pair"))["remaining"], 1);
  command({{"advance_ms", 500}});
  EXPECT_EQ(get("velmora-incoming-pair"), "null");

  const auto read = velmora::testing::run_python(
      "import json,sys\n"
      "state = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
      "print([[k for k, _ in d] for d in dict(state)['decisions']])",
      {}, product_state_text());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "[['id', 'allow']]\n");
}

TEST_F(ProductFamily, ForgettingWorksOnTheCoresOwnRecords) {
  command({{"recent", json::array({{{"address", "10.0.0.3"}},
                                   {{"address", "10.0.0.5"}, {"incoming", true}, {"controller_key", "ck"},
                                    {"incoming_address", "10.0.0.5:4000"}}})}});
  command({{"remote_peers", json::array({{{"id", "vlr-1"}, {"name", "Far"}}})}});
  EXPECT_NE(set("velmora-forget-peer", "10.9.9.9"), "") << "no such record";
  EXPECT_EQ(set("velmora-forget-peer", "10.0.0.3"), "");
  EXPECT_NE(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"other"})"), "");
  EXPECT_NE(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"ck","x":1})"), "");
  EXPECT_EQ(set("velmora-forget-controller", R"({"address":"10.0.0.5:4000","key":"ck"})"), "");
  EXPECT_EQ(get("velmora-recent-devices"), "[]");
  EXPECT_EQ(set("velmora-forget-peer", "vlr-1"), "");
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["peers"].size(), 1u) << "the forget keeps the saved device";
  EXPECT_EQ(set("velmora-remote-remove", "vlr-1"), "");
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["peers"].size(), 0u);
  EXPECT_NE(set("velmora-remote-remove", "vlr-1"), "") << "nothing left to remove";
  EXPECT_EQ(product_state()["forgotten"].size(), 3u);
}

TEST_F(ProductFamily, AnInstallIsTakenOnlyInATestRoot) {
  EXPECT_NE(set("velmora-install", ""), "");
  command({{"install", {{"info", {{"installed", false}}}, {"state", {{"stage", "installing"}, {"message", "m"}}}}}});
  EXPECT_EQ(json::parse(get("velmora-install-state"))["stage"], "installing");
  EXPECT_EQ(json::parse(get("velmora-install-info"))["installed"], false);
  EXPECT_EQ(set("velmora-install", "end-sessions"), "");
  EXPECT_EQ(product_state()["install_writes"].size(), 2u);
}

TEST_F(ProductFamily, TheLoopbackPeerAsksForASystemLoginAndChecksIt) {
  command({{"login", {{"user", "alice"}, {"password", "pw-1"}}}});
  const SessionId sid = SessionId::random();
  ASSERT_TRUE(impl->sessionAddSync(sid, "127.0.0.1", false, false, false, false, false, "", false, "", false, {}));
  std::vector<json> events;
  auto stream = impl->sessionStart(sid, "127.0.0.1");
  stream.listen([&events](EventToUI item) {
    if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
      json parsed = json::parse(event->text, nullptr, false);
      if (parsed.is_object() && parsed.value("name", "") == "msgbox") events.push_back(parsed);
    }
  });
  settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "velmora-system-login");
  EXPECT_EQ(events[0]["text"].get<std::string>().rfind("Velmora system login v2:", 0), 0u);
  auto wrong = impl->sessionLogin(sid, "@Velmora-v2:", "nope", "", false);
  ASSERT_TRUE(await(wrong));
  settle();
  ASSERT_EQ(events.size(), 2u) << "a refused login asks again";
  const std::string again = events[1]["text"];
  EXPECT_TRUE(json::parse(again.substr(std::string("Velmora system login v2:").size()))["failed"].get<bool>());
  auto right = impl->sessionLogin(sid, "@Velmora-v2:alice", "pw-1", "", false);
  ASSERT_TRUE(await(right));
  settle();
  EXPECT_EQ(events.size(), 2u);
  const json attempts = product_state()["login_attempts"];
  EXPECT_EQ(attempts, json::parse(R"([{"user":"@Velmora-v2:","accepted":false},{"user":"@Velmora-v2:alice","accepted":true}])"));
  EXPECT_EQ(product_state().dump().find("pw-1"), std::string::npos) << "the password is never reported";
  stream.close();
}

TEST_F(ProductFamily, ProductSettingsAndOrdersReadBackFromTheConfigurationFiles) {
  EXPECT_EQ(set("velmora-display-name", "Studio 9"), "");
  EXPECT_EQ(set("velmora-virtual-display", "N"), "");
  EXPECT_NE(set("velmora-virtual-display", "Y"), "") << "the stand-in cannot add a real screen";
  EXPECT_NE(set("velmora-remote-enable", "Y"), "") << "no mesh node runs for this core";
  EXPECT_EQ(set("velmora-remote-enable", "N"), "");
  auto order = impl->mainSetLocalOption("velmora-favorite-order", R"(["b","a"])");
  ASSERT_TRUE(await(order));
  EXPECT_EQ(json::parse(get("velmora-this-computer"))["display_name"], "Studio 9");
  // Python's tomllib finds each value in the files the core wrote (waiting, bounded, for the saves).
  const auto read = velmora::testing::run_python(
      "import glob, json, sys, time, tomllib\n"
      "wanted = {'velmora-display-name': 'Studio 9', 'velmora-virtual-display': 'N', 'velmora-remote-enable': 'N',\n"
      "          'velmora-favorite-order': '[\"b\",\"a\"]'}\n"
      "for _ in range(200):\n"
      "    found = {}\n"
      "    for path in glob.glob(sys.argv[1] + '/**/*.toml', recursive=True):\n"
      "        with open(path, 'rb') as f:\n"
      "            options = tomllib.load(f).get('options', {})\n"
      "        found.update({k: v for k, v in options.items() if k in wanted})\n"
      "    if found == wanted:\n"
      "        print('ok')\n"
      "        sys.exit(0)\n"
      "    time.sleep(0.025)\n"
      "sys.exit('stored: %r' % found)\n",
      {home.path().string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "ok\n");
}

// Two real mesh nodes on loopback: the switch starts this device's node on a network it made once, the invitation
// carries that network, a second node started from the invitation alone joins it, and the switch going off ends
// the node process by its pid.
TEST_F(ProductFamily, TheSwitchRunsTheMeshNodeAndItsInvitationLetsAnotherNodeJoin) {
  const std::string dir = velmora::testing::bin_dir().string();
  command({{"remote_component", "/nonexistent"}});
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["component_ready"], false);
  EXPECT_NE(set("velmora-remote-enable", "Y"), "") << "no component, no switch";
  EXPECT_EQ(get("velmora-remote-invitation"), "");
  command({{"remote_component", dir}});
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["component_ready"], true);
  ASSERT_EQ(set("velmora-remote-enable", "Y"), "");
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["enabled"], true);
  const std::string invitation = get("velmora-remote-invitation");
  ASSERT_TRUE(invitation.starts_with("VL1-")) << invitation;
  EXPECT_EQ(get("velmora-remote-invitation"), invitation) << "the network is made once";
  EXPECT_NE(set("velmora-remote-import", "VL1-not-an-invitation"), "");

  // The invitation decoded by Python: the other node needs nothing more to join.
  const std::string decoded = velmora::testing::run_python(
      "import base64,json,sys\nt=sys.stdin.read()\nassert t.startswith('VL1-')\n"
      "print(json.dumps(json.loads(base64.b64decode(t[4:]))))", {}, invitation).out;
  const json body = json::parse(decoded);
  ASSERT_TRUE(body["address"].get<std::string>().starts_with("tcp://127.0.0.1:")) << body;
  const std::string joined = velmora::testing::run_python(
      "import os,socket,subprocess,sys,time\n"
      "node,name,secret,peer=sys.argv[1:5]\n"
      // The joiner's portal takes a port the kernel picks as it binds: a port found free beforehand could be taken
      // by a test running beside this one before the node bound it, and the node then exits at once.
      "env={k:v for k,v in os.environ.items() if not k.startswith('TW_')}\nenv['TW_NETWORK_SECRET']=secret\n"
      "p=subprocess.Popen([node,'--network-name',name,'--no-tun','--no-listener','-p',peer,'--rpc-portal',"
      "'127.0.0.1:0','--console-log-level','off'],env=env,stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)\n"
      "host,pport=peer[len('tcp://'):].rsplit(':',1)\n"
      "def links():\n"
      "  out=subprocess.run(['ss','-tnH','state','established','dst','%s:%s'%(host,pport)],capture_output=True,text=True).stdout\n"
      "  return len([l for l in out.splitlines() if l.strip()])\n"
      "deadline=time.monotonic()+30\nok=False\n"
      "while time.monotonic()<deadline and p.poll() is None:\n"
      "  if links()>0: ok=True;break\n"
      "  time.sleep(0.1)\n"
      "alive=p.poll() is None\np.terminate();p.wait(30)\nprint('joined' if ok and alive else 'not joined')",
      {dir + "/tarnwick-core", body["network"].get<std::string>(), body["secret"].get<std::string>(),
       body["address"].get<std::string>()}).out;
  EXPECT_EQ(joined, "joined\n");

  // One node process, which holds no secret on its command line (every user can read that).
  const int pid = product_state()["remote_node_pid"];
  ASSERT_GT(pid, 0);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("tarnwick-core"), std::string::npos);
  EXPECT_EQ(args.find(body["secret"].get<std::string>()), std::string::npos);
  ASSERT_EQ(set("velmora-remote-enable", "Y"), "") << "switching on again keeps the running node";
  EXPECT_EQ(product_state()["remote_node_pid"], pid);

  ASSERT_EQ(set("velmora-remote-enable", "N"), "");
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["enabled"], false);
  EXPECT_EQ(get("velmora-remote-invitation"), "");
  EXPECT_EQ(product_state()["remote_node_pid"], 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the node process has ended";
}

// An import joins another device's network: a node started here from the invitation's network listens, the
// core's node connects to it, and the pasted text never reaches a log beyond its prefix.
TEST_F(ProductFamily, AnImportedInvitationJoinsTheOtherDevicesNetwork) {
  const std::string node = (velmora::testing::bin_dir() / "tarnwick-core").string();
  command({{"remote_component", velmora::testing::bin_dir().string()}});
  // The other device: its node runs on a network of its own and reports its pid, listener and invitation.
  const std::string started = velmora::testing::run_python(
      "import base64,json,os,socket,subprocess,sys\n"
      "def port():\n  s=socket.socket();s.bind(('127.0.0.1',0));p=s.getsockname()[1];s.close();return p\n"
      "listen=port()\n"
      "env={k:v for k,v in os.environ.items() if not k.startswith('TW_')}\nenv['TW_NETWORK_SECRET']='other-secret-42'\n"
      "p=subprocess.Popen([sys.argv[1],'--network-name','other-net','--no-tun','-l','tcp://127.0.0.1:%d'%listen,"
      "'--rpc-portal','127.0.0.1:0','--console-log-level','off'],env=env,stdout=subprocess.DEVNULL,"
      "stderr=subprocess.DEVNULL,start_new_session=True)\n"
      "body=json.dumps({'network':'other-net','secret':'other-secret-42','address':'tcp://127.0.0.1:%d'%listen})\n"
      "print(json.dumps({'pid':p.pid,'port':listen,'invitation':'VL1-'+base64.b64encode(body.encode()).decode()}))",
      {node}).out;
  const json other = json::parse(started);
  const int other_pid = other["pid"];
  ASSERT_GT(other_pid, 0);
  // The other device's node is this test's to end, also when a check below stops the test early.
  struct EndByPid {
    int pid;
    ~EndByPid() {
      if (::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
    }
  } end_other{other_pid};

  EXPECT_EQ(set("velmora-remote-import", "  " + other["invitation"].get<std::string>() + "\n"), "");
  EXPECT_EQ(json::parse(get("velmora-remote-state"))["enabled"], true);
  const int pid = product_state()["remote_node_pid"];
  EXPECT_GT(pid, 0);
  // The core's node reaches the other one within 30 seconds (an established connection to its listener).
  const std::string linked = velmora::testing::run_python(
      "import subprocess,sys,time\ndeadline=time.monotonic()+30\n"
      "while time.monotonic()<deadline:\n"
      "  out=subprocess.run(['ss','-tnHp','state','established','dst','127.0.0.1:'+sys.argv[1]],"
      "capture_output=True,text=True).stdout\n"
      "  if 'pid=%s,'%sys.argv[2] in out: print('linked');break\n"
      "  time.sleep(0.1)\nelse: print('not linked')",
      {std::to_string(other["port"].get<int>()), std::to_string(pid)}).out;
  EXPECT_EQ(linked, "linked\n");
  EXPECT_TRUE(get("velmora-remote-invitation").starts_with("VL1-"));

  // The node's portal routes to the other device: it shows as an online "vlr-" peer, and once removed it stays
  // away. Each read asks the portal afresh, so the wait is on what the node reports.
  std::string peer_id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (peer_id.empty() && std::chrono::steady_clock::now() < deadline) {
    const json remote = json::parse(get("velmora-remote-state"));
    for (const auto& peer : remote["peers"]) {
      if (peer["id"].get<std::string>().starts_with("vlr-") && peer["online"] == true) peer_id = peer["id"];
    }
  }
  ASSERT_FALSE(peer_id.empty()) << get("velmora-remote-state");
  // The same peer as the node's portal lists it to a client written over the node's schema with python3-protobuf.
  const std::string routed = velmora::testing::run_python(
      "import sys\nsys.path.insert(0,sys.argv[1])\nimport tarnwick_rpc\n"
      "c=tarnwick_rpc.Client(tarnwick_rpc.Schema(sys.argv[2]),int(sys.argv[3].rsplit(':',1)[1]))\n"
      "print(' '.join('vlr-'+r.inst_id for r in c.call('api.instance.PeerManageRpc','list_route').routes))",
      {(velmora::testing::source_dir() / "node/tarnwick/testing/python").string(),
       (velmora::testing::bin_dir().parent_path() / "node/tarnwick/src/proto/tarnwick_schema.pb").string(),
       product_state()["remote_node_portal"].get<std::string>()}).out;
  EXPECT_EQ(routed, peer_id + "\n");
  EXPECT_EQ(set("velmora-remote-remove", peer_id), "");
  const json after_remove = json::parse(get("velmora-remote-state"));
  for (const auto& peer : after_remove["peers"]) EXPECT_NE(peer["id"], peer_id);

  bool import_logged = false;
  for (const auto& entry : backdoor->call_log()) {
    const std::string text = entry.dump();
    EXPECT_EQ(text.find("other-secret-42"), std::string::npos) << text;
    if (entry["args"].value("key", "") == "velmora-remote-import") {
      import_logged = true;
      EXPECT_EQ(entry["args"]["value"], "VL1-***");
    }
  }
  EXPECT_TRUE(import_logged);
  ASSERT_EQ(set("velmora-remote-enable", "N"), "");
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(::kill(other_pid, 0), 0) << "the other device's node ran to the end";
}

// An upstream release fetched from the update host (Python's http.server on loopback): the file arrives whole, its
// SHA-256 equal to sha256sum's; another host, or a redirect-free address elsewhere, starts nothing; a cancel drops
// the downloader (its data answers "error:Downloader not found") and its file.
TEST_F(ProductFamily, AReleaseDownloadsOnlyFromTheUpdateHostAndACancelDropsIt) {
  const velmora::testing::TempDir served;
  std::filesystem::create_directories(served.path() / "download/1.2.3");
  {
    std::ofstream file(served.path() / "download/1.2.3/Velmora-1.2.3.dmg", std::ios::binary);
    for (long i = 0; i < 3L * 1024 * 1024; ++i) file.put(static_cast<char>((i * 7919L) % 251));
  }
  // The server, its port on its first line; it is this test's child and ends with it.
  const std::string port_file = (served.path() / "port").string();
  velmora::testing::BackgroundProcess server(
      {"/usr/bin/python3", "-c",
       "import http.server,sys,functools\n"
       "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
       "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
       "print(s.server_address[1],flush=True)\ns.serve_forever()",
       served.path().string()},
      {}, port_file);
  std::string port;
  for (int i = 0; i < 500 && port.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(port_file);
    port.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(port.find('\n'), std::string::npos) << "the server did not start";
  port = port.substr(0, port.find('\n'));
  const std::string host = "127.0.0.1:" + port;

  std::vector<json> events;
  auto stream = impl->startGlobalEventStream("main");
  stream.listen([&events](std::string text) { events.push_back(json::parse(text)); });
  settle();
  auto started = [&](const std::string& url) {
    events.clear();
    auto written = impl->mainSetCommon("download-new-version", url);
    EXPECT_TRUE(await(written));
    for (int i = 0; i < 100 && events.empty(); ++i) settle();
    return events.empty() ? json() : events.back();
  };

  ::unsetenv("PARLANE_UPDATE_HOST");
  EXPECT_TRUE(get("download-file-1.2.3").starts_with("error:")) << "no update host, no file";
  ::setenv("PARLANE_UPDATE_HOST", host.c_str(), 1);
  EXPECT_EQ(get("download-file-1.2.3"), "Velmora-1.2.3.dmg");
  EXPECT_TRUE(get("download-file-..").starts_with("error:"));
  for (const std::string& elsewhere : {"http://127.0.0.2:" + port + "/download/1.2.3/Velmora-1.2.3.dmg",
                                       "http://" + host + "@127.0.0.2/x", "ftp://" + host + "/x",
                                       "http://" + host + "1/x"}) {
    const json answer = started(elsewhere);
    EXPECT_TRUE(answer.contains("error")) << elsewhere << " " << answer;
    EXPECT_FALSE(answer.contains("id")) << elsewhere;
  }

  const std::string url = "http://" + host + "/download/1.2.3/Velmora-1.2.3.dmg";
  const json ok = started(url);
  ASSERT_TRUE(ok.contains("id")) << ok;
  const std::string id = ok["id"];
  json data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    data = json::parse(get("download-data-" + id));
  } while (!(data["total_size"].is_number() && data["downloaded_size"] == data["total_size"]) && data["error"].is_null() &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(data["error"].is_null()) << data;
  EXPECT_EQ(data["total_size"], 3 * 1024 * 1024);
  EXPECT_EQ(data["downloaded_size"], 3 * 1024 * 1024);
  char* state_text = backdoor->parlane_test_product_state();
  const json state = json::parse(state_text);
  backdoor->parlane_test_free(state_text);
  ASSERT_TRUE(state.contains("downloads")) << state;
  const std::string file = state["downloads"][id];
  const auto sums = velmora::testing::run_process(
      {"sha256sum", file, (served.path() / "download/1.2.3/Velmora-1.2.3.dmg").string()});
  ASSERT_EQ(sums.exit_code, 0);
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;
  ASSERT_EQ(set("remove-downloader", id), "");
  EXPECT_EQ(get("download-data-" + id), "error:Downloader not found");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A cancel: the downloader is gone at once, the partial file with it.
  const json second = started(url);
  ASSERT_TRUE(second.contains("id"));
  const std::string second_id = second["id"];
  const auto cancel_started = std::chrono::steady_clock::now();
  auto cancelled = impl->mainSetCommon("cancel-downloader", second_id);
  EXPECT_TRUE(await(cancelled));
  EXPECT_EQ(get("download-data-" + second_id), "error:Downloader not found");
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_started, std::chrono::seconds(3));
  stream.close();
  settle();
  ::unsetenv("PARLANE_UPDATE_HOST");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
